#pragma once

#include <string>

#include "client/os/paths.h"

namespace orvane {

// The control-plane server this client talks to, chosen once from the environment:
// ORVANE_ENDPOINT when set and not empty, else the first "|"-separated entry of
// ORVANE_ENDPOINTS, else `default_host`. Registration and the WebSocket share it so that a
// token always belongs to the server the connection opens on.
class Endpoints {
 public:
  // Reads the process environment; the default host is settings::API_BASE_URL.
  Endpoints();
  Endpoints(const EnvLookup& env, std::string default_host);

  // The base URL, without trailing "/".
  [[nodiscard]] const std::string& api_base() const { return host_; }
  // "http://h" → "ws://h/ws"; otherwise "https://" becomes "wss://" and "/ws" is appended.
  [[nodiscard]] std::string ws_url() const;

 private:
  std::string host_;
};

// The host an environment selects (see Endpoints).
std::string choose_host(const EnvLookup& env, const std::string& default_host);

}  // namespace orvane
