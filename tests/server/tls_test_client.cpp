#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <stdexcept>

#include "tests/server/ws_test_client.h"

namespace orvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto IO_BOUND = std::chrono::seconds(10);

// Runs one asynchronous step to completion within the bound; throws on error or time-out.
template <typename Start>
void step(asio::io_context& ioc, const char* what, Start start) {
  bool done = false;
  beast::error_code ec;
  // The generic handler ignores extra completion arguments such as byte counts, so one step fits
  // connect, handshake, write and read.
  start([&](beast::error_code e, auto&&...) {
    ec = e;
    done = true;
  });
  // The context stops once it runs out of work, so it must be restarted before each step after the
  // first.
  ioc.restart();
  const auto deadline = std::chrono::steady_clock::now() + IO_BOUND;
  // Handlers run one at a time until this step's handler sets done or the time runs out.
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ioc.run_one_for(deadline - std::chrono::steady_clock::now());
  }
  if (!done) {
    throw std::runtime_error(std::string("timed out: ") + what);
  }
  if (ec) {
    throw std::runtime_error(std::string(what) + ": " + ec.message());
  }
}

ssl::context client_context(const std::string& ca_file) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(ca_file);
  // With verify_peer, the handshake fails unless the server's chain leads to a certificate in
  // ca_file.
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

template <class Stream>
void connect_tls(asio::io_context& ioc, Stream& stream, std::uint16_t port) {
  // The certificate must name this address.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
  // The connect goes through the lowest layer, the plain TCP stream beneath TLS.
  step(ioc, "tls connect", [&](auto handler) {
    beast::get_lowest_layer(stream).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                  [handler](beast::error_code ec) mutable { handler(ec); });
  });
  step(ioc, "tls handshake", [&](auto handler) {
    stream.async_handshake(ssl::stream_base::client,
                           [handler](beast::error_code ec) mutable { handler(ec); });
  });
}

}  // namespace

HttpResult https_request(std::uint16_t port, const std::string& ca_file, const std::string& method,
                         const std::string& target) {
  asio::io_context ioc;
  auto ctx = client_context(ca_file);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  connect_tls(ioc, stream, port);
  // 11 means HTTP/1.1; prepare_payload sets the length headers for the empty body.
  http::request<http::string_body> request(http::string_to_verb(method), target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.prepare_payload();
  step(ioc, "https write", [&](auto handler) {
    http::async_write(stream, request, [handler](beast::error_code ec, std::size_t) mutable { handler(ec); });
  });
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  step(ioc, "https read", [&](auto handler) {
    http::async_read(stream, buffer, response,
                     [handler](beast::error_code ec, std::size_t) mutable { handler(ec); });
  });
  // Response headers are not collected here, so the third field stays empty.
  return {response.result_int(), response.body(), {}};
}

std::optional<nlohmann::json> wss_exchange(std::uint16_t port, const std::string& ca_file,
                                           const nlohmann::ordered_json& frame) {
  asio::io_context ioc;
  auto ctx = client_context(ca_file);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
  connect_tls(ioc, ws.next_layer(), port);
  step(ioc, "wss handshake", [&](auto handler) {
    ws.async_handshake("127.0.0.1", "/ws", [handler](beast::error_code ec) mutable { handler(ec); });
  });
  const std::string text = frame.dump();
  step(ioc, "wss write", [&](auto handler) {
    ws.async_write(asio::buffer(text), [handler](beast::error_code ec, std::size_t) mutable { handler(ec); });
  });
  beast::flat_buffer buffer;
  step(ioc, "wss read", [&](auto handler) {
    ws.async_read(buffer, [handler](beast::error_code ec, std::size_t) mutable { handler(ec); });
  });
  // Because exceptions are off in this parse, a reply that is not JSON comes back as a discarded
  // json value inside the optional, not as nullopt.
  return nlohmann::json::parse(beast::buffers_to_string(buffer.cdata()), nullptr, false);
}

}  // namespace orvane::testing
