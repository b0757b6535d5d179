#pragma once

// Command-line flags with environment fallbacks: each flag --some-name may also come from the
// variable ORVANE_SERVER_SOME_NAME; a flag wins over the environment.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/address.h"
#include "server/http_routes.h"
#include "server/hub.h"
#include "server/room_book.h"

namespace orvane::server {

struct ServerConfig {
  std::string listen = "0.0.0.0";
  std::uint16_t port = 8787;
  std::string cert_file;  // both set: wss/https
  std::string key_file;
  std::string db = "orvane-server.db";
  Clock::duration db_busy_timeout = std::chrono::milliseconds(250);
  Clock::duration auth_timeout = std::chrono::seconds(10);
  std::size_t max_frame_bytes = 4096;
  std::size_t max_connections = 20000;
  std::size_t max_connections_per_source = 64;  // per IPv4 address or IPv6 /64
  // TLS handshake, each request's header and body, and the WebSocket handshake.
  Clock::duration header_timeout = std::chrono::seconds(5);
  std::size_t send_queue_bytes = 256 * 1024;
  Clock::duration dl_stall_timeout = std::chrono::seconds(30);  // a response that makes no progress
  std::vector<Cidr> trusted_proxies;
  RoomSettings rooms;
  HubSettings hub;
  RouteSettings routes;
};

struct ConfigResult {
  std::optional<ServerConfig> config;  // nullopt with `help` or `error`
  bool help = false;
  std::string error;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

ConfigResult parse_config(const std::vector<std::string>& args, const EnvLookup& env);
std::string usage();
// The environment variable behind a flag name ("ip-pool" → "ORVANE_SERVER_IP_POOL").
std::string env_name(const std::string& flag);

}  // namespace orvane::server
