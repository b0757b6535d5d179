#pragma once

// A small blocking client for driving orvane-server in tests: WebSocket frames in and out with
// bounded waits, and plain HTTP requests.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane::testing {

using std::chrono_literals::operator""s;

struct HttpResult {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// One request on a fresh connection; throws when no answer comes.
HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body = {}, const std::map<std::string, std::string>& headers = {});

struct Device {
  std::string uid;
  std::string device_token;
};
// POST /register; throws unless it answers 200 with both members.
Device register_device(std::uint16_t port);

class WsClient {
 public:
  // Connects and completes the WebSocket handshake (with `headers` on the upgrade request);
  // throws on failure.
  explicit WsClient(std::uint16_t port, const std::string& target = "/ws",
                    const std::map<std::string, std::string>& headers = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send(const nlohmann::ordered_json& frame);
  void send_raw(const std::string& data, bool binary = false);
  // The next frame, or nullopt when the connection closed or nothing came within `wait`.
  std::optional<nlohmann::json> next(std::chrono::milliseconds wait = 5s);
  // Skips frames until one of `type` arrives; nullopt if none comes.
  std::optional<nlohmann::json> next_of(const std::string& type, std::chrono::milliseconds wait = 5s);
  // Waits for the server to close the connection, dropping frames meanwhile. The close code,
  // 1006 when the connection broke without one, nullopt when it stayed open.
  std::optional<int> close_code(std::chrono::milliseconds wait = 5s);
  // Closes from this side (normal closure) and waits for the server's answer.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Connects, authenticates with `token` and returns the client after "auth_ok" (throws otherwise).
std::unique_ptr<WsClient> signed_in(std::uint16_t port, const Device& device,
                                    const std::string& version = "0.7.3", nlohmann::json* auth_ok = nullptr,
                                    const std::map<std::string, std::string>& headers = {});

}  // namespace orvane::testing

namespace orvane::testing {

// Over TLS, trusting only the certificate in `ca_file` and checking it names 127.0.0.1.
HttpResult https_request(std::uint16_t port, const std::string& ca_file, const std::string& method,
                         const std::string& target);
// Opens wss://127.0.0.1:port/ws, sends `frame` and returns the first frame that comes back.
std::optional<nlohmann::json> wss_exchange(std::uint16_t port, const std::string& ca_file,
                                           const nlohmann::ordered_json& frame);

}  // namespace orvane::testing
