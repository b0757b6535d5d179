#pragma once

// The socket layer: one listener (plain or TLS), HTTP sessions that either answer through
// HttpRoutes or upgrade "/ws" to a WebSocket session driven by the Hub. Everything runs on the
// one io_context thread, so no state here needs a lock. Connections are capped in total and per
// source address, every handshake and request has a deadline, every response must make
// progress, and a WebSocket that does not read what it is sent is closed.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/http_routes.h"
#include "server/hub.h"
#include "server/server_config.h"

namespace orvane::server {

class NetServer {
 public:
  using Log = std::function<void(const std::string&)>;

  NetServer(boost::asio::io_context& ioc, const ServerConfig& config, Hub& hub, HttpRoutes& routes, Log log);
  ~NetServer();
  NetServer(const NetServer&) = delete;
  NetServer& operator=(const NetServer&) = delete;

  // Binds and starts accepting; throws when the address, port or certificate is unusable.
  void start();
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] bool tls() const;
  // Stops accepting, closes every WebSocket cleanly and calls `done` once they are gone (or
  // after a short bound when a peer does not answer the close).
  void stop(std::function<void()> done);

  struct Impl;  // the sessions' shared state; defined in the source file

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::server
