#pragma once

// Plain HTTP requests: registration, release files, invite pages and the administrator's
// interface. Independent of the socket layer, which turns a Reply into a response.

#include <filesystem>
#include <functional>
#include <string>

#include "server/device_store.h"
#include "server/hub.h"
#include "server/rate_limiter.h"

namespace orvane::server {

struct Request {
  std::string method;
  std::string target;  // path and query as received
  std::string body;
  std::string authorization;   // the Authorization header, "" when absent
  std::string remote_ip;       // the client: the peer, or whom a trusted proxy names
  bool from_loopback = false;  // the peer is loopback and the request was not forwarded
};

struct Reply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::filesystem::path file;  // when set, the body is this file's content
};

struct RouteSettings {
  std::filesystem::path release_dir;  // empty: no release files are served
  std::string admin_token;            // empty: no administrator interface
  std::size_t register_limit = 20;    // per IPv4 address or IPv6 /64
  Clock::duration register_window = std::chrono::hours(1);
};

class HttpRoutes {
 public:
  using Log = std::function<void(const std::string&)>;

  HttpRoutes(const RouteSettings& settings, DeviceStore& store, Hub& hub, Log log);
  // Never throws for a database failure: that request is answered 503.
  Reply handle(const Request& request, Clock::time_point now);

 private:
  Reply route(const Request& request, Clock::time_point now);
  Reply register_device(const Request& request, Clock::time_point now);
  Reply release_file(const std::string& name);
  Reply admin(const Request& request, const std::string& path, Clock::time_point now);

  std::filesystem::path release_dir_;
  std::string admin_token_hash_;
  DeviceStore& store_;
  Hub& hub_;
  Log log_;
  RateLimiter registrations_;
};

}  // namespace orvane::server
