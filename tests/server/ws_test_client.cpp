#include "tests/server/ws_test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

#include "client/modules/protocol.h"

namespace orvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto IO_BOUND = std::chrono::seconds(10);

// Runs `ioc` until `done` or the bound; throws on the bound.
template <typename Done>
void run_until(asio::io_context& ioc, Done done, std::chrono::steady_clock::duration bound,
               const char* what) {
  ioc.restart();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // done is checked before the deadline, so an operation that finished counts even if the bound
  // passed meanwhile.
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      throw std::runtime_error(std::string("timed out: ") + what);
    }
    ioc.run_one_for(deadline - now);
  }
}

void check(const beast::error_code& ec, const char* what) {
  if (ec) {
    throw std::runtime_error(std::string(what) + ": " + ec.message());
  }
}

}  // namespace

HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body, const std::map<std::string, std::string>& headers) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  // done and ec are reused for connect, write and read, and reset to false before each.
  bool done = false;
  beast::error_code ec;
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  run_until(
      ioc, [&] { return done; }, IO_BOUND, "http connect");
  check(ec, "http connect");
  http::request<http::string_body> request(http::string_to_verb(method), target, 11);
  request.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) {
    request.set(name, value);
  }
  request.body() = body;
  request.prepare_payload();
  done = false;
  http::async_write(stream, request, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  run_until(
      ioc, [&] { return done; }, IO_BOUND, "http write");
  check(ec, "http write");
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the limit on the response body to 64 MiB; a larger body fails the read.
  parser.body_limit(64 * 1024 * 1024);
  done = false;
  http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  run_until(
      ioc, [&] { return done; }, IO_BOUND, "http read");
  check(ec, "http read");
  const auto& response = parser.get();
  HttpResult result{response.result_int(), response.body(), {}};
  // Names are lower-cased so tests can look headers up by lowercase key. A repeated header keeps
  // only its last value.
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (auto& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    result.headers[name] = std::string(field.value());
  }
  return result;
}

Device register_device(std::uint16_t port) {
  const auto result = http_request(port, "POST", "/register");
  // Parsed without exceptions, so a body that is not JSON reaches the error below along with the
  // status and raw text.
  const auto body = nlohmann::json::parse(result.body, nullptr, false);
  if (result.status != 200 || !body.is_object() || !body.contains("uid") || !body.contains("device_token")) {
    throw std::runtime_error("registration failed: " + std::to_string(result.status) + " " + result.body);
  }
  return {body["uid"].get<std::string>(), body["device_token"].get<std::string>()};
}

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::deque<nlohmann::json> frames;
  // Keeps a second async_read from starting while one is pending, since the websocket stream
  // allows only one read at a time.
  bool reading = false;
  bool closed = false;
  int code = 0;

  void start_read() {
    if (reading || closed) {
      return;
    }
    reading = true;
    // The read may finish during a later pump call. reading stays true until then, so start_read
    // does not issue a second read.
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      reading = false;
      if (ec) {
        closed = true;
        // Uses the code from the peer's close frame, or protocol::WS_ABNORMAL when the read failed
        // without one.
        code = ws.reason().code != 0 ? ws.reason().code : protocol::WS_ABNORMAL;
        return;
      }
      // A frame that is not JSON is queued as a discarded value rather than dropped. The buffer is
      // then emptied so the next read starts clean.
      frames.push_back(nlohmann::json::parse(beast::buffers_to_string(buffer.cdata()), nullptr, false));
      buffer.consume(buffer.size());
    });
  }

  // Pumps until a frame is queued, the connection closed, or `wait` passed.
  void pump(std::chrono::milliseconds wait) {
    ioc.restart();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Stops at the first queued frame, so a frame already waiting returns at once even with zero
    // wait. Reaching the deadline just returns; it never throws.
    while (frames.empty() && !closed) {
      start_read();
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return;
      }
      ioc.run_one_for(deadline - now);
    }
  }
};

WsClient::WsClient(std::uint16_t port, const std::string& target,
                   const std::map<std::string, std::string>& headers)
    : impl_(std::make_unique<Impl>()) {
  // The decorator copies the caller's headers into the upgrade request.
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) {
      request.set(name, value);
    }
  }));
  bool done = false;
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                   [&](beast::error_code e) {
                                                     ec = e;
                                                     done = true;
                                                   });
  run_until(
      impl_->ioc, [&] { return done; }, IO_BOUND, "ws connect");
  check(ec, "ws connect");
  done = false;
  impl_->ws.async_handshake("127.0.0.1:" + std::to_string(port), target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  run_until(
      impl_->ioc, [&] { return done; }, IO_BOUND, "ws handshake");
  check(ec, "ws handshake");
}

WsClient::~WsClient() = default;

void WsClient::send(const nlohmann::ordered_json& frame) {
  send_raw(frame.dump());
}

void WsClient::send_raw(const std::string& data, bool binary) {
  if (impl_->closed) {
    return;  // the server closed; what the test sends now goes nowhere
  }
  // Sets text or binary framing for this write and every later one until changed.
  impl_->ws.binary(binary);
  bool done = false;
  beast::error_code ec;
  impl_->ws.async_write(asio::buffer(data), [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  run_until(
      impl_->ioc, [&] { return done; }, IO_BOUND, "ws write");
  // A write that races the server's close is not the test's concern: close_code() tells.
}

std::optional<nlohmann::json> WsClient::next(std::chrono::milliseconds wait) {
  impl_->pump(wait);
  if (impl_->frames.empty()) {
    return std::nullopt;
  }
  // Frames are handed out in arrival order.
  auto frame = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return frame;
}

std::optional<nlohmann::json> WsClient::next_of(const std::string& type, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // After the deadline the wait is clamped to zero, which still returns a frame that is already
    // queued.
    auto frame = next(std::max(left, std::chrono::milliseconds(0)));
    if (!frame) {
      return std::nullopt;
    }
    // Frames of other types are taken off the queue and lost.
    if (protocol::frame_type(*frame) == type) {
      return frame;
    }
  }
}

std::optional<int> WsClient::close_code(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!impl_->closed && std::chrono::steady_clock::now() < deadline) {
    // Queued frames are dropped each round so pump keeps reading until the close, instead of
    // stopping on them.
    impl_->frames.clear();
    impl_->pump(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  }
  if (!impl_->closed) {
    return std::nullopt;
  }
  return impl_->code;
}

void WsClient::close() {
  if (impl_->closed) {
    return;
  }
  bool done = false;
  // Errors from the close handshake are ignored; close_code below reports what happened.
  impl_->ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  run_until(
      impl_->ioc, [&] { return done; }, IO_BOUND, "ws close");
  // Waits up to 5 s for the pending read to see the close and record its code.
  close_code(std::chrono::seconds(5));
}

std::unique_ptr<WsClient> signed_in(std::uint16_t port, const Device& device, const std::string& version,
                                    nlohmann::json* auth_ok,
                                    const std::map<std::string, std::string>& headers) {
  auto client = std::make_unique<WsClient>(port, "/ws", headers);
  client->send(protocol::auth(device.device_token, version));
  // The first frame after auth must be auth_ok; any other reply, or none, throws.
  auto reply = client->next();
  if (!reply || protocol::frame_type(*reply) != "auth_ok") {
    throw std::runtime_error("no auth_ok for " + device.uid);
  }
  // auth_ok may be null when the caller has no use for the frame.
  if (auth_ok != nullptr) {
    *auth_ok = *reply;
  }
  return client;
}

}  // namespace orvane::testing
