// Opens many authenticated WebSocket clients against a running orvane-server, puts them into
// rooms, and reports connections held, the server's memory per connection and the latency from
// a "join_code" to the "presence" that lists the newcomer at every member of the room.
//
//   orvane_server_load --port P --server-pid PID [--clients 2000] [--room-size 4]
//                      [--concurrent-joins 1] [--time-limit 120]

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/modules/protocol.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace proto = orvane::protocol;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Settings from the command line. main clamps clients to 1..50000, room_size to 2..64,
// concurrent_joins to 1..100000 and time_limit to 5..1800 seconds. It refuses to run while port or
// server_pid is unset.
struct Options {
  unsigned short port = 0;
  int server_pid = 0;
  std::size_t clients = 2000;
  std::size_t room_size = 4;
  int time_limit = 120;
  std::size_t concurrent_joins = 1;  // joins in flight across all rooms
};

// Reads the resident set size from the process's /proc status file, in the KiB that file reports,
// or returns -1 when the file or its VmRSS line is missing. Example: "VmRSS:\t  10240 kB" leaves
// "\t  10240 kB" after substr(6), and stol skips the whitespace and stops at the space, giving
// 10240.
long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

class Load;

// One device: registration over HTTP, then a WebSocket that stays open.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // Every async step of a Peer captures shared_from_this, so it must be owned by a shared_ptr;
  // Load's peers_ vector is that owner.
  Peer(asio::io_context& ioc, Load& load, std::size_t index)
      : index_(index), ioc_(ioc), load_(load), ws_(ioc) {}
  void register_then_connect();
  void send(const proto::OutFrame& frame);
  // Stays empty until auth_ok arrives. read_next uses this to tell a failed sign-in from a later
  // close by the server.
  std::string uid;
  std::size_t index_;
  // Index into Load::rooms_, assigned in maybe_rooms.
  std::size_t room = 0;

 private:
  void connect();
  void read_next();
  void write_next();

  asio::io_context& ioc_;
  Load& load_;
  // The WebSocket opened once registration succeeds; it is connected and handshaken in connect().
  websocket::stream<beast::tcp_stream> ws_;
  // Shared by the HTTP registration read and the later WebSocket reads, and cleared between the
  // two.
  beast::flat_buffer buffer_;
  // Serialized frames waiting to be sent. The front one is being written and must stay alive until
  // its async_write completes, because asio::buffer refers to it without copying.
  std::deque<std::string> out_;
  // True while an async_write is pending, because a Beast WebSocket allows only one write at a
  // time.
  bool writing_ = false;
  std::string token_;
  // registration
  std::shared_ptr<beast::tcp_stream> http_;
  // Request and response are members because the async write and read use them until they
  // complete.
  http::request<http::empty_body> req_;
  http::response<http::string_body> res_;
};

// One room's join sequence. all[0] creates the room, and each later peer in all joins in turn by
// sending the join code.
struct Room {
  std::vector<std::shared_ptr<Peer>> members;  // joined so far
  // Starts at 1 because all[0] is the creator and does not join with the code.
  std::size_t next = 1;                        // index of the next peer to join (in `all`)
  std::vector<std::shared_ptr<Peer>> all;
  std::string code;
  // the join in flight
  std::string joiner;
  // When the current join_code was sent, the start of its latency measurement.
  Clock::time_point sent;
  // Uids of members that have not yet received a presence listing the joiner.
  std::set<std::string> waiting;
};

// Drives the whole run on the single io_context thread. Peers register and sign in with at most
// IN_FLIGHT in progress. Once every peer has authenticated or failed, peers are grouped into
// rooms, each room is created, and its joins are queued and run with at most concurrent_joins in
// flight. When every room has finished, or the time limit fires, finish prints the figures and
// stops the loop.
class Load {
 public:
  Load(asio::io_context& ioc, Options opt)
      : ioc_(ioc), opt_(opt), endpoint_(asio::ip::make_address("127.0.0.1"), opt.port) {}

  // The server's RSS is read before any client exists and serves as the baseline. All peers are
  // created up front, but launch_more starts only the first batch; the rest start as earlier ones
  // come online or fail.
  void run() {
    baseline_kib_ = rss_kib(opt_.server_pid);
    start_ = Clock::now();
    for (std::size_t i = 0; i < opt_.clients; ++i) {
      peers_.push_back(std::make_shared<Peer>(ioc_, *this, i));
    }
    launch_more();
  }

  const tcp::endpoint& endpoint() const { return endpoint_; }

  // Keeps at most IN_FLIGHT devices in registration and sign-in at a time.
  void launch_more() {
    // launched_ - online_ - failed_ is the number still registering or signing in. Example:
    // launched 200, online 60 and failed 12 leave 128 in progress, so with IN_FLIGHT 128 the loop
    // stops.
    while (launched_ < peers_.size() && launched_ - online_ - failed_ < IN_FLIGHT) {
      peers_[launched_++]->register_then_connect();
    }
  }

  // A failure frees a slot and may be the last outstanding peer, so this also refills the slots
  // and checks whether rooms can start. Only the first five failures are printed.
  void failed(const std::string& what) {
    ++failed_;
    if (failed_ <= 5) {
      std::cerr << "load: " << what << "\n";
    }
    launch_more();
    maybe_rooms();
  }

  void online(Peer&) {
    ++online_;
    launch_more();
    maybe_rooms();
  }

  // Runs once, after every peer has either authenticated or failed. Peers are grouped in
  // consecutive blocks of room_size, and trailing peers that do not fill a block get no room.
  // Example: 10 clients with room size 4 give rooms of peers 0-3 and 4-7, and peers 8 and 9 are
  // left out. With fewer clients than room_size no room forms and the run ends at once.
  void maybe_rooms() {
    if (rooms_started_ || online_ + failed_ < peers_.size()) {
      return;
    }
    rooms_started_ = true;
    signed_in_at_ = Clock::now();
    for (std::size_t i = 0; i + opt_.room_size <= peers_.size(); i += opt_.room_size) {
      Room room;
      for (std::size_t k = 0; k < opt_.room_size; ++k) {
        peers_[i + k]->room = rooms_.size();
        room.all.push_back(peers_[i + k]);
      }
      rooms_.push_back(std::move(room));
    }
    if (rooms_.empty()) {
      finish();
      return;
    }
    for (auto& room : rooms_) {
      room.all[0]->send(proto::create_room());
    }
  }

  // auth_ok marks a peer online. Every other frame is ignored until rooms exist.
  void frame(Peer& peer, const proto::InFrame& f) {
    const std::string type = proto::frame_type(f);
    if (type == "auth_ok") {
      peer.uid = f.value("uid", "");
      online(peer);
      return;
    }
    if (!rooms_started_) {
      return;
    }
    Room& room = rooms_[peer.room];
    // A room_grant counts only for the room's creator and only once, while the code is still
    // empty. The creator then becomes the first member and the room queues its first join.
    if (type == "room_grant" && room.code.empty() && &peer == room.all[0].get()) {
      room.code = f.value("join_code", "");
      room.members.push_back(room.all[0]);
      next_join(room);
      return;
    }
    if (type == "error") {
      std::cerr << "load: error " << f.dump() << "\n";
      ++errors_;
      return;
    }
    // Only presence frames count, and only while a join is in flight and from a member still
    // waited on.
    if (type != "presence" || room.joiner.empty() || !room.waiting.contains(peer.uid)) {
      return;
    }
    for (const auto& m : proto::read_presence(f).members) {
      if (m.uid == room.joiner) {
        room.waiting.erase(peer.uid);
        break;
      }
    }
    // Once every member, the joiner included, has seen the joiner, the time from the send to this
    // last presence is recorded. The join slot is then freed, this room queues its next join, and
    // other ready rooms may start.
    if (room.waiting.empty()) {
      latencies_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - room.sent).count());
      room.joiner.clear();
      --in_flight_;
      next_join(room);
      start_joins();
    }
  }

  // A room whose previous step is done waits here for a free join slot.
  void next_join(Room& room) {
    // A room with no peers left to join counts as done, and the last room to finish ends the run.
    if (room.next >= room.all.size()) {
      if (++rooms_done_ == rooms_.size()) {
        finish();
      }
      return;
    }
    ready_.push_back(&room);
    start_joins();
  }

  void start_joins() {
    // Caps joins in flight across all rooms. Ready rooms are served first in, first out, so with
    // concurrent_joins 1 every join in the run happens one after another.
    while (in_flight_ < opt_.concurrent_joins && !ready_.empty()) {
      Room* room = ready_.front();
      ready_.pop_front();
      ++in_flight_;
      send_join(*room);
    }
  }

  // The joiner is added to members before waiting is filled, so the wait covers the joiner itself
  // and every earlier member. Example: for the peer at all[2], waiting holds the uids of all[0],
  // all[1] and all[2].
  void send_join(Room& room) {
    auto& joiner = room.all[room.next++];
    room.members.push_back(joiner);
    room.joiner = joiner->uid;
    room.waiting.clear();
    for (const auto& m : room.members) {
      room.waiting.insert(m->uid);
    }
    room.sent = Clock::now();
    joiner->send(proto::join_code(room.code));
  }

  // Counts sockets that close after their peer signed in. finish subtracts these from online_ to
  // get the connections held.
  void closed() { ++closed_; }

  // Runs only once, whether reached through the last room or the time limit. ioc_.stop() makes
  // ioc.run() in main return.
  void finish() {
    if (finished_) {
      return;
    }
    finished_ = true;
    const long rss = rss_kib(opt_.server_pid);
    std::sort(latencies_.begin(), latencies_.end());
    auto pct = [&](double p) {
      if (latencies_.empty()) {
        return 0.0;
      }
      // Takes the nearest rank by rounding p*(n-1). Example: with n=200 and p=0.99,
      // 0.99*199=197.01, plus 0.5 truncates to index 197.
      const auto i = static_cast<std::size_t>(p * static_cast<double>(latencies_.size() - 1) + 0.5);
      return latencies_[std::min(i, latencies_.size() - 1)];
    };
    const double sign_in_s = std::chrono::duration<double>(signed_in_at_ - start_).count();
    const double total_s = std::chrono::duration<double>(Clock::now() - start_).count();
    const std::size_t held = online_ - closed_;
    std::printf("clients requested        %zu\n", opt_.clients);
    std::printf("connections held         %zu (failed %zu, closed by server %zu)\n", held, failed_, closed_);
    std::printf("rooms                    %zu of %zu members\n", rooms_.size(), opt_.room_size);
    std::printf("register+auth all        %.2f s\n", sign_in_s);
    std::printf("server RSS before/after  %ld KiB / %ld KiB\n", baseline_kib_, rss);
    // Memory per connection is the growth over the baseline divided by connections held, and is
    // printed only when both readings worked and at least one connection is held. Example: 20000
    // KiB rising to 60000 KiB over 2000 connections gives 20.0 KiB.
    if (held > 0 && rss > 0 && baseline_kib_ > 0) {
      std::printf("server memory/connection %.1f KiB\n",
                  static_cast<double>(rss - baseline_kib_) / static_cast<double>(held));
    }
    std::printf("joins measured           %zu (errors %zu), at most %zu in flight\n", latencies_.size(),
                errors_, opt_.concurrent_joins);
    std::printf("join_code->presence p50  %.3f ms\n", pct(0.50));
    std::printf("join_code->presence p99  %.3f ms\n", pct(0.99));
    std::printf("join_code->presence max  %.3f ms\n", latencies_.empty() ? 0.0 : latencies_.back());
    std::printf("total                    %.2f s\n", total_s);
    std::fflush(stdout);
    ioc_.stop();
  }

  [[nodiscard]] bool finished() const { return finished_; }

 private:
  // The most peers that may be registering or signing in at the same time.
  static constexpr std::size_t IN_FLIGHT = 128;
  asio::io_context& ioc_;
  Options opt_;
  tcp::endpoint endpoint_;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::vector<Room> rooms_;
  // Rooms waiting for a join slot. The pointers go into rooms_, which only grows inside
  // maybe_rooms, before any room is queued.
  std::deque<Room*> ready_;
  std::size_t in_flight_ = 0;
  std::size_t launched_ = 0, online_ = 0, failed_ = 0, closed_ = 0, rooms_done_ = 0, errors_ = 0;
  bool rooms_started_ = false;
  bool finished_ = false;
  long baseline_kib_ = -1;
  Clock::time_point start_, signed_in_at_;
  std::vector<double> latencies_;
};

// Sends an empty POST /register (HTTP/1.1) over a fresh TCP connection and expects a 200 whose
// body is a JSON object. It then closes that connection, keeps device_token and opens the
// WebSocket. Any step that fails reports through load_.failed, and that peer goes no further.
void Peer::register_then_connect() {
  auto self = shared_from_this();
  http_ = std::make_shared<beast::tcp_stream>(ioc_);
  http_->async_connect(load_.endpoint(), [self](beast::error_code ec) {
    if (ec) {
      self->load_.failed("register connect: " + ec.message());
      return;
    }
    self->req_ = {http::verb::post, "/register", 11};
    self->req_.set(http::field::host, "127.0.0.1");
    self->req_.prepare_payload();
    http::async_write(*self->http_, self->req_, [self](beast::error_code ec2, std::size_t) {
      if (ec2) {
        self->load_.failed("register write: " + ec2.message());
        return;
      }
      http::async_read(*self->http_, self->buffer_, self->res_, [self](beast::error_code ec3, std::size_t) {
        // With exceptions turned off, a body that is not JSON parses to a discarded value instead
        // of throwing, so is_object rejects it.
        const auto body = nlohmann::json::parse(self->res_.body(), nullptr, false);
        if (ec3 || self->res_.result_int() != 200 || !body.is_object()) {
          self->load_.failed("register: " + (ec3 ? ec3.message() : std::to_string(self->res_.result_int())));
          return;
        }
        beast::error_code ignored;
        self->http_->socket().shutdown(tcp::socket::shutdown_both, ignored);
        self->http_.reset();
        self->buffer_.clear();
        // A missing device_token leaves the token empty, and the server's reply to auth decides
        // what happens next.
        self->token_ = body.value("device_token", "");
        self->connect();
      });
    });
  });
}

// Connects a new TCP socket to the same endpoint and handshakes on /ws. It then sends auth with
// the token and starts reading, so the auth_ok reply arrives through Load::frame.
void Peer::connect() {
  auto self = shared_from_this();
  beast::get_lowest_layer(ws_).async_connect(load_.endpoint(), [self](beast::error_code ec) {
    if (ec) {
      self->load_.failed("ws connect: " + ec.message());
      return;
    }
    self->ws_.async_handshake("127.0.0.1", "/ws", [self](beast::error_code ec2) {
      if (ec2) {
        self->load_.failed("ws handshake: " + ec2.message());
        return;
      }
      self->send(proto::auth(self->token_, "0.7.3"));
      self->read_next();
    });
  });
}

void Peer::read_next() {
  auto self = shared_from_this();
  ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
    // A read error before auth_ok counts as a failed peer, and one after it counts as a close by
    // the server. Once finish has run, errors are not counted at all.
    if (ec) {
      if (!self->load_.finished()) {
        if (self->uid.empty()) {
          self->load_.failed("ws read: " + ec.message());
        } else {
          self->load_.closed();
        }
      }
      return;
    }
    // The buffer is emptied after each message, so the next read holds only the next message. A
    // frame that is not JSON is passed on as a discarded value.
    const auto frame = nlohmann::json::parse(beast::buffers_to_string(self->buffer_.cdata()), nullptr, false);
    self->buffer_.consume(self->buffer_.size());
    self->load_.frame(*self, frame);
    self->read_next();
  });
}

// Queues the frame and starts writing only when no write is pending, so frames go out one at a
// time and in order.
void Peer::send(const proto::OutFrame& frame) {
  out_.push_back(frame.dump());
  if (!writing_) {
    write_next();
  }
}

void Peer::write_next() {
  if (out_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  ws_.async_write(asio::buffer(out_.front()), [self](beast::error_code ec, std::size_t) {
    // The finished frame is dropped whether or not the write worked. After an error no further
    // write starts.
    self->out_.pop_front();
    if (ec) {
      self->writing_ = false;
      return;
    }
    self->write_next();
  });
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  // Arguments are read as name/value pairs, so a trailing name with no value is ignored. Every
  // value goes through std::stol.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const long value = std::stol(argv[i + 1]);
    if (name == "--port") {
      opt.port = static_cast<unsigned short>(value);
    } else if (name == "--server-pid") {
      opt.server_pid = static_cast<int>(value);
    } else if (name == "--clients") {
      opt.clients = static_cast<std::size_t>(std::clamp(value, 1L, 50000L));
    } else if (name == "--room-size") {
      opt.room_size = static_cast<std::size_t>(std::clamp(value, 2L, 64L));
    } else if (name == "--concurrent-joins") {
      opt.concurrent_joins = static_cast<std::size_t>(std::clamp(value, 1L, 100000L));
    } else if (name == "--time-limit") {
      opt.time_limit = static_cast<int>(std::clamp(value, 5L, 1800L));
    } else {
      std::cerr << "unknown option " << name << "\n";
      return 2;
    }
  }
  if (opt.port == 0 || opt.server_pid <= 0) {
    std::cerr << "usage: orvane_server_load --port P --server-pid PID [--clients N] [--room-size K]"
                 " [--concurrent-joins J] [--time-limit S]\n";
    return 2;
  }
  // The concurrency hint of 1 matches the single thread that calls ioc.run(), and every Load and
  // Peer handler runs on that thread.
  asio::io_context ioc(1);
  Load load(ioc, opt);
  // If the timer fires before the rooms finish, finish prints partial figures and stops the loop.
  asio::steady_timer limit(ioc, std::chrono::seconds(opt.time_limit));
  limit.async_wait([&](beast::error_code ec) {
    if (!ec) {
      std::cerr << "load: time limit reached; figures are partial\n";
      load.finish();
    }
  });
  load.run();
  ioc.run();
  return 0;
}
