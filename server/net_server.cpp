/*
 * Runs every socket of the server on one io_context. The acceptor counts each connection against a
 * total cap and a per-source cap. HTTP sessions read requests and answer through HttpRoutes, and
 * WebSocket sessions carry frames between the peer and the Hub through the Connection interface.
 * Impl holds what all sessions share; each session stays alive through the shared_from_this copies
 * held by its pending handlers. On upgrade, an HTTP session hands its stream and its Slot over to
 * a WebSocket session. A timer kept at the Hub's next deadline runs room work, and stop waits for
 * the live WebSocket sessions with a time bound.
 */
#include "server/net_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <optional>
#include <unordered_map>

#include "server/address.h"

namespace orvane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// The largest HTTP request body the parser accepts. A larger body fails the read, and the stream
// is then shut down.
constexpr std::uint64_t HTTP_BODY_LIMIT = 64 * 1024;
// How long a WebSocket closed for not reading gets to take its close frame.
constexpr auto CLOSE_BOUND = std::chrono::seconds(2);
// At most one log line about refused connections per gap; turn_away counts the refusals in
// between.
constexpr auto REFUSAL_LOG_GAP = std::chrono::seconds(10);
// How long stop waits for WebSocket sessions to finish before calling done regardless.
constexpr auto STOP_BOUND = std::chrono::seconds(3);
// The pause before accepting again after a failed accept, while the acceptor is still open.
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);

// An IPv4 peer reaching an IPv6 socket shows up as a v4-mapped address. Converting it back to
// plain IPv4 means caps, proxy checks and logs see the same form as for a direct IPv4 peer.
asio::ip::address plain_address(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

// What every session needs: the Hub and routes, limits, and the timer that runs due room work.
struct NetServer::Impl {
  asio::io_context& ioc;
  const ServerConfig& config;
  Hub& hub;
  HttpRoutes& routes;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls_context;
  asio::steady_timer tick_timer;
  // The deadline the tick timer is currently waiting for, if any. rearm compares the Hub's next
  // deadline with it.
  std::optional<Clock::time_point> armed;
  asio::steady_timer stop_timer;
  asio::steady_timer accept_retry;
  // Counted up in WsSession::run before the handshake and down in socket_finished; a pending stop
  // completes when it reaches zero.
  std::size_t live_sockets = 0;  // WebSocket sessions not finished yet
  bool stopping = false;
  // Set by stop, then moved out and called a single time by finish_stop_if_idle.
  std::function<void()> on_stopped;
  NetServer::Log log;
  // Open connections in total and per source (IPv4 address or IPv6 /64). Shared with the
  // slots, which may outlive this object when the io_context drops its pending handlers.
  struct Counts {
    std::size_t open = 0;
    std::unordered_map<std::string, std::size_t> per_source;
  };
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  std::size_t turned_away = 0;  // since the last line about it
  // The earliest time turn_away may write its next line.
  Clock::time_point next_refusal_log{};

  Impl(asio::io_context& io, const ServerConfig& cfg, Hub& h, HttpRoutes& r, NetServer::Log l)
      : ioc(io),
        config(cfg),
        hub(h),
        routes(r),
        acceptor(io),
        tick_timer(io),
        stop_timer(io),
        accept_retry(io),
        log(std::move(l)) {}

  // Keeps one timer armed at the Hub's next deadline.
  void rearm() {
    // Called after each message, closed connection, HTTP request and tick, so the timer follows
    // the Hub's earliest deadline.
    const auto next = hub.next_deadline();
    if (!next) {
      if (armed) {
        armed.reset();
        tick_timer.cancel();
      }
      return;
    }
    // The same deadline is already armed, so arming again would only cancel and restart the same
    // wait.
    if (armed == next) {
      return;
    }
    armed = next;
    // Setting a new expiry cancels any pending wait. That wait's handler then gets an error and
    // returns without ticking.
    tick_timer.expires_at(*next);
    tick_timer.async_wait([this](beast::error_code ec) {
      if (ec) {
        return;
      }
      // Cleared before the tick, so the rearm that follows arms the next deadline even when it
      // equals the one just reached.
      armed.reset();
      hub.tick(Clock::now());
      rearm();
    });
  }

  void socket_finished() {
    --live_sockets;
    finish_stop_if_idle();
  }

  void finish_stop_if_idle() {
    // on_stopped is emptied before done runs. A later socket_finished or the stop timer therefore
    // finds nothing left to call.
    if (stopping && live_sockets == 0 && on_stopped) {
      stop_timer.cancel();
      auto done = std::move(on_stopped);
      on_stopped = nullptr;
      done();
    }
  }

  void accept();
  void turn_away(const std::string& source, const char* why);
};

namespace {

// A connection's place under the caps; given back when the last session holding it ends.
class Slot {
 public:
  // Counts the connection from the moment it is accepted. An empty source means the connection
  // counts only toward the total.
  Slot(std::shared_ptr<NetServer::Impl::Counts> counts, std::string source)
      : counts_(std::move(counts)), source_(std::move(source)) {
    ++counts_->open;
    if (!source_.empty()) {
      ++counts_->per_source[source_];
    }
  }
  // A source's entry is erased when it reaches zero, so per_source holds only sources that have
  // open connections.
  ~Slot() {
    --counts_->open;
    if (!source_.empty()) {
      auto it = counts_->per_source.find(source_);
      if (--it->second == 0) {
        counts_->per_source.erase(it);
      }
    }
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::shared_ptr<NetServer::Impl::Counts> counts_;
  std::string source_;  // empty: not counted per source (a trusted proxy)
};

// Shuts the TCP socket down in both directions, beneath any TLS layer and without a TLS close.
// Errors are discarded.
template <class Stream>
void shutdown_stream(Stream& stream) {
  beast::error_code ec;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
  } else {
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }
}

// A WebSocket session that the Hub sees as a Connection. Writes are serialized: one async_write
// runs at a time, later texts wait in queue_, and a requested close frame goes out only once the
// queue has drained. finished_ marks that the read side ended or the handshake failed; after that,
// nothing more is queued or closed.
template <class Stream>
class WsSession final : public Connection, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, NetServer::Impl& server, std::string remote, std::shared_ptr<Slot> slot)
      : ws_(std::move(stream)),
        server_(server),
        remote_(std::move(remote)),
        slot_(std::move(slot)),
        auth_timer_(server.ioc),
        kill_timer_(server.ioc) {}

  void run(http::request<http::string_body> request) {
    // The TCP-level deadline left by the HTTP session is dropped and the WebSocket timeouts below
    // take over. Pings let an idle peer that still answers stay connected.
    beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = server_.config.header_timeout;
    timeouts.idle_timeout = std::chrono::seconds(60);
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    // A larger incoming message fails the read, which ends the session.
    ws_.read_message_max(server_.config.max_frame_bytes);
    // Counted before the handshake so that stop waits for it. Either the failure branch of
    // on_accept or finish gives it back, and the finished_ flag ensures this happens only once.
    ++server_.live_sockets;
    ws_.async_accept(request,
                     [self = this->shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  void send_text(std::string text) override {
    if (close_code_ || finished_) {
      return;
    }
    // Bytes are counted when queued and subtracted when written. Example: with 1,000,000 allowed,
    // 900,000 waiting and a 200,000-byte text, the total is 1,100,000, so the reader is dropped
    // instead of the text being queued.
    queued_bytes_ += text.size();
    if (queued_bytes_ > server_.config.send_queue_bytes) {
      drop_reader();
      return;
    }
    queue_.push_back(std::move(text));
    if (!writing_) {
      write_next();
    }
  }

  // Only the first close counts. Its code is sent once every queued text has been written.
  void close(int code) override {
    if (close_code_ || finished_) {
      return;
    }
    close_code_ = code;
    if (!writing_) {
      write_next();
    }
  }

  [[nodiscard]] std::string remote_ip() const override { return remote_; }

 private:
  // The peer does not read what it is sent: drop what waits, close with a policy code, and cut
  // the socket if even the close frame does not get through.
  void drop_reader() {
    server_.log("connection from " + remote_ + " closed with " + std::to_string(WS_POLICY) +
                ": send queue over " + std::to_string(server_.config.send_queue_bytes) + " bytes");
    // The frame in flight must stay at the front, because its completion handler pops the front
    // element.
    if (writing_ && !queue_.empty()) {
      queue_.erase(queue_.begin() + 1, queue_.end());  // the first one is being written
    } else {
      queue_.clear();
    }
    close(WS_POLICY);
    // If the session has not finished within CLOSE_BOUND, the raw socket is closed. That fails the
    // pending read, and the session ends through finish.
    kill_timer_.expires_after(CLOSE_BOUND);
    kill_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec && !self->finished_) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
      }
    });
  }

  void on_accept(beast::error_code ec) {
    if (ec) {
      // A failed handshake: the Hub never heard of this connection, so only the live count is
      // given back.
      finished_ = true;
      server_.socket_finished();
      return;
    }
    opened_ = true;
    server_.hub.opened(*this, Clock::now());
    // A handshake that completes during stop missed Hub::shutdown, so it is closed here right
    // away.
    if (server_.stopping) {
      close(WS_GOING_AWAY);
    }
    // Hub::auth_expired decides whether to close. finish cancels this timer, and finished_ covers
    // a wait that completed just before the cancel.
    auth_timer_.expires_after(server_.config.auth_timeout);
    auth_timer_.async_wait([self = this->shared_from_this()](beast::error_code timer_ec) {
      if (!timer_ec && !self->finished_) {
        self->server_.hub.auth_expired(*self);
      }
    });
    read_next();
  }

  void read_next() {
    ws_.async_read(
        buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      finish();
      return;
    }
    const auto data = buffer_.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    server_.hub.message(*this, text, ws_.got_text(), Clock::now());
    // The Hub has handled the view into the buffer, so the whole message is consumed and the
    // buffer is reused for the next read.
    buffer_.consume(buffer_.size());
    server_.rearm();
    read_next();
  }

  void write_next() {
    if (queue_.empty()) {
      writing_ = false;
      // The queue is empty and a close was requested, so the close frame goes out now, after every
      // queued text. writing_ stays set while it is in flight so that no write starts beside it.
      if (close_code_ && !close_sent_) {
        close_sent_ = true;
        writing_ = true;
        ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(*close_code_)),
                        [self = this->shared_from_this()](beast::error_code) { self->writing_ = false; });
      }
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      // The text just written is the front element, and it is popped whatever the
                      // outcome.
                      self->queued_bytes_ -= std::min(self->queued_bytes_, self->queue_.front().size());
                      self->queue_.pop_front();
                      // A write error drops everything queued and leaves writing_ false.
                      if (ec) {
                        self->writing_ = false;
                        self->queue_.clear();
                        return;
                      }
                      self->write_next();
                    });
  }

  // Ends the session on a failed read, guarded by finished_. It cancels both timers, tells the Hub
  // only if the handshake succeeded, and gives back the live count.
  void finish() {
    if (finished_) {
      return;
    }
    finished_ = true;
    auth_timer_.cancel();
    kill_timer_.cancel();
    if (opened_) {
      server_.hub.closed(*this, Clock::now());
      server_.rearm();
    }
    server_.socket_finished();
  }

  websocket::stream<Stream> ws_;
  NetServer::Impl& server_;
  std::string remote_;
  // Keeps the connection's place under the caps until this session is destroyed.
  std::shared_ptr<Slot> slot_;
  asio::steady_timer auth_timer_;
  asio::steady_timer kill_timer_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  // Bytes queued and not yet written, including the text in flight.
  std::size_t queued_bytes_ = 0;
  // True while an async_write or async_close is outstanding; write_next starts at most one at a
  // time.
  bool writing_ = false;
  bool opened_ = false;
  bool finished_ = false;
  // close_code_ holds the requested close code, and close_sent_ records whether the close frame
  // has been started.
  bool close_sent_ = false;
  std::optional<int> close_code_;
};

// An HTTP connection that reads requests one after another. Each request is answered through
// HttpRoutes, unless it is a WebSocket upgrade of /ws. In that case the stream and the Slot move
// to a new WsSession and this session reads no further.
template <class Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, NetServer::Impl& server, asio::ip::address remote, std::shared_ptr<Slot> slot)
      : stream_(std::move(stream)), server_(server), remote_(std::move(remote)), slot_(std::move(slot)) {}

  void run() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The TLS handshake shares the header deadline. If it fails, the session ends and its socket
      // goes with it.
      beast::get_lowest_layer(stream_).expires_after(server_.config.header_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) {
                                  self->read_request();
                                }
                              });
    } else {
      read_request();
    }
  }

 private:
  void read_request() {
    // A fresh parser for each request. buffer_ is kept, so bytes read past one request begin the
    // next.
    parser_.emplace();
    parser_->body_limit(HTTP_BODY_LIMIT);
    parser_->header_limit(16 * 1024);
    // The whole request, headers and body, must arrive within header_timeout, because one expiry
    // covers the entire read.
    beast::get_lowest_layer(stream_).expires_after(server_.config.header_timeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
  }

  void on_request(beast::error_code ec) {
    if (ec) {
      shutdown_stream(stream_);
      return;
    }
    auto request = parser_->release();
    const auto client = client_address(request);
    if (!client) {
      // The answer when a trusted proxy's X-Forwarded-For yields no client address.
      respond(request, Reply{400, "application/json", R"({"error":"bad X-Forwarded-For"})", {}});
      return;
    }
    if (websocket::is_upgrade(request)) {
      const std::string target(request.target());
      // Only the /ws path is upgraded, with any query ignored (for example "/ws?x=1" becomes
      // "/ws"), and not while stopping. Any other upgrade request gets an ordinary answer from the
      // routes.
      if (target.substr(0, target.find('?')) == "/ws" && !server_.stopping) {
        // stream_ is moved out; the WebSocket session now owns the socket and shares the Slot.
        std::make_shared<WsSession<Stream>>(std::move(stream_), server_, *client, slot_)
            ->run(std::move(request));
        return;
      }
    }
    Request info{std::string(request.method_string()),
                 std::string(request.target()),
                 request.body(),
                 std::string(request[http::field::authorization]),
                 *client,
                 remote_.is_loopback() && !forwarded(request)};
    Reply reply = server_.routes.handle(info, Clock::now());
    server_.rearm();
    respond(request, std::move(reply));
  }

  void respond(const http::request<http::string_body>& request, Reply reply) {
    // During stop, every response asks the client to close, so the session shuts down instead of
    // reading again.
    const bool keep_alive = request.keep_alive() && !server_.stopping;
    if (!reply.file.empty()) {
      http::file_body::value_type body;
      beast::error_code ec;
      // A file that cannot be opened is answered as a 404 with the JSON body below.
      body.open(reply.file.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        auto res = std::make_shared<http::response<http::file_body>>(
            std::piecewise_construct, std::make_tuple(std::move(body)),
            std::make_tuple(http::status::ok, request.version()));
        res->set(http::field::content_type, reply.content_type);
        res->keep_alive(keep_alive);
        res->prepare_payload();
        send(res);
        return;
      }
      reply = Reply{404, "application/json", R"({"error":"not found"})", {}};
    }
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status),
                                                                   request.version());
    res->set(http::field::content_type, reply.content_type);
    // Only string replies are marked no-store; file replies carry no cache header.
    res->set(http::field::cache_control, "no-store");
    res->body() = std::move(reply.body);
    res->keep_alive(keep_alive);
    res->prepare_payload();
    send(res);
  }

  // True when any of the three forwarding headers is present, whoever sent it.
  static bool forwarded(const http::request<http::string_body>& request) {
    return request.count("X-Forwarded-For") > 0 || request.count(http::field::forwarded) > 0 ||
           request.count("X-Real-IP") > 0;
  }

  // The client: the peer itself, or the address a trusted proxy names; nullopt when a trusted
  // proxy sends a header that names none.
  std::optional<std::string> client_address(const http::request<http::string_body>& request) const {
    const std::string peer = remote_.to_string();
    const auto header = request.find("X-Forwarded-For");
    if (header == request.end() || !inside_any(server_.config.trusted_proxies, peer)) {
      return peer;  // from anyone else the header is the sender's own claim: ignored
    }
    const auto value = header->value();
    // forwarded_client reads the header against the trusted proxy list. Its nullopt becomes the
    // 400 reply in on_request.
    return forwarded_client(std::string_view(value.data(), value.size()), server_.config.trusted_proxies);
  }

  // Writes piece by piece; the deadline is on progress, so a large file may take as long as it
  // needs while a peer that stops reading is cut off.
  template <class Response>
  void send(const std::shared_ptr<Response>& res) {
    auto serializer = std::make_shared<http::response_serializer<typename Response::body_type>>(*res);
    write_some(res, serializer);
  }

  template <class Response, class Serializer>
  void write_some(const std::shared_ptr<Response>& res, const std::shared_ptr<Serializer>& serializer) {
    beast::get_lowest_layer(stream_).expires_after(server_.config.dl_stall_timeout);
    http::async_write_some(
        stream_, *serializer,
        [self = this->shared_from_this(), res, serializer](beast::error_code ec, std::size_t) {
          if (ec) {
            shutdown_stream(self->stream_);
            return;
          }
          if (!serializer->is_done()) {
            self->write_some(res, serializer);
            return;
          }
          // A response that needs end-of-file, such as one sent with keep-alive off, is followed
          // by a shutdown instead of another read.
          if (res->need_eof()) {
            shutdown_stream(self->stream_);
            return;
          }
          self->read_request();
        });
  }

  Stream stream_;
  NetServer::Impl& server_;
  asio::ip::address remote_;
  std::shared_ptr<Slot> slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// Accepts one connection, places it under the caps, starts its session and then accepts the next.
// Each accept is issued again from its own handler.
void NetServer::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    // Once stop has closed the acceptor, the error ends the loop. Otherwise accepting is retried
    // after ACCEPT_RETRY.
    if (ec) {
      if (acceptor.is_open()) {
        // Out of file descriptors, say: keep serving the open ones and try again shortly.
        accept_retry.expires_after(ACCEPT_RETRY);
        accept_retry.async_wait([this](beast::error_code timer_ec) {
          if (!timer_ec && acceptor.is_open()) {
            accept();
          }
        });
      }
      return;
    }
    beast::error_code ignored;
    // Small frames go out at once instead of being held back to be coalesced.
    socket.set_option(tcp::no_delay(true), ignored);
    auto remote = socket.remote_endpoint(ignored);
    // A connection whose peer address cannot be read is dropped when socket goes out of scope.
    if (!ignored) {
      const auto address = plain_address(remote.address());
      // A trusted proxy carries many clients over its connections: it is only held to the total.
      const std::string source = inside_any(config.trusted_proxies, address.to_string())
                                     ? std::string{}
                                     : source_key(address.to_string());
      // The total is checked first, then the source's own count. A trusted proxy's empty key never
      // has a per_source entry, so it passes the second check. Example: with a per-source cap of 8
      // and 8 open from one source, the ninth is turned away.
      if (counts->open >= config.max_connections) {
        turn_away(source, "connection limit");
      } else if (auto held = counts->per_source.find(source);
                 held != counts->per_source.end() && held->second >= config.max_connections_per_source) {
        turn_away(source, "per-address connection limit");
      } else {
        // From here the Slot counts the connection, and both the HTTP session and any WebSocket
        // session after it share the Slot.
        auto slot = std::make_shared<Slot>(counts, source);
        if (tls_context) {
          std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *tls_context), *this, address,
                                                   std::move(slot))
              ->run();
        } else {
          std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), *this, address,
                                                     std::move(slot))
              ->run();
        }
      }
    }
    // Accepts again whether this connection was served, turned away or dropped.
    accept();
  });
}

void NetServer::Impl::turn_away(const std::string& source, const char* why) {
  // The socket closes as it goes out of scope. One line now and then, not one per connection.
  ++turned_away;
  const auto now = Clock::now();
  // Example with a ten-second gap: the first refusal is logged on its own. The next 499 within the
  // gap are only counted, and the first refusal after the gap writes a line reporting 500.
  if (now >= next_refusal_log) {
    next_refusal_log = now + REFUSAL_LOG_GAP;
    log("turned away " + std::to_string(turned_away) + " connections (" + why + ", last from " +
        (source.empty() ? std::string("a trusted proxy") : source) + ")");
    turned_away = 0;
  }
}

NetServer::NetServer(asio::io_context& ioc, const ServerConfig& config, Hub& hub, HttpRoutes& routes, Log log)
    : impl_(std::make_unique<Impl>(ioc, config, hub, routes, std::move(log))) {}

NetServer::~NetServer() = default;

void NetServer::start() {
  Impl& s = *impl_;
  // TLS is used only when a certificate file is set; SSL 2 and 3 and TLS 1.0 and 1.1 are switched
  // off.
  if (!s.config.cert_file.empty()) {
    s.tls_context.emplace(ssl::context::tls_server);
    s.tls_context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    s.tls_context->use_certificate_chain_file(s.config.cert_file);
    s.tls_context->use_private_key_file(s.config.key_file, ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address(s.config.listen), s.config.port);
  s.acceptor.open(endpoint.protocol());
  // Lets a restarted server bind the port while connections from the previous run linger in
  // TIME_WAIT.
  s.acceptor.set_option(asio::socket_base::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen(asio::socket_base::max_listen_connections);
  s.accept();
  s.rearm();  // rooms taken back from the database already have grace periods running
}

std::uint16_t NetServer::port() const {
  // The port actually bound, which the system chooses when port 0 is configured.
  return impl_->acceptor.local_endpoint().port();
}

bool NetServer::tls() const {
  return impl_->tls_context.has_value();
}

// Order of steps: first no new connections or accept retries, then no more room ticks, then the
// Hub closes every WebSocket. done runs as soon as no session is live, or after STOP_BOUND
// regardless.
void NetServer::stop(std::function<void()> done) {
  Impl& s = *impl_;
  s.stopping = true;
  s.on_stopped = std::move(done);
  beast::error_code ignored;
  s.acceptor.close(ignored);
  s.accept_retry.cancel();
  s.tick_timer.cancel();
  s.hub.shutdown();
  s.stop_timer.expires_after(STOP_BOUND);
  s.stop_timer.async_wait([&s](beast::error_code ec) {
    if (!ec && s.on_stopped) {
      // The bound was reached, so sessions that are still open are no longer waited for.
      s.live_sockets = 0;
      s.finish_stop_if_idle();
    }
  });
  // Runs done at once when no WebSocket session was live.
  s.finish_stop_if_idle();
}

}  // namespace orvane::server
