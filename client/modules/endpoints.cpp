/*
 * Picks the control-plane host from the environment once, at construction, and derives the
 * WebSocket URL from it.
 */
#include "client/modules/endpoints.h"

#include <string_view>

#include "client/core/settings.h"
#include "common/text.h"

namespace orvane {

std::string choose_host(const EnvLookup& env, const std::string& default_host) {
  std::string raw;
  // ORVANE_ENDPOINT counts only when set and non-empty; otherwise ORVANE_ENDPOINTS is read if
  // present.
  if (auto one = env("ORVANE_ENDPOINT"); one && !one->empty()) {
    raw = *one;  // even a blank value wins over the list, and then leads to the default
  } else if (auto list = env("ORVANE_ENDPOINTS")) {
    raw = *list;
  }
  raw = std::string(trim(raw));
  if (!raw.empty()) {
    // The text before the first '|', trimmed, with every trailing '/' removed: " h/ | k " gives
    // "h". An empty first entry falls back to the default rather than to the next entry.
    std::string first(trim(std::string_view(raw).substr(0, raw.find('|'))));
    while (!first.empty() && first.back() == '/') {
      first.pop_back();
    }
    if (!first.empty()) {
      return first;
    }
  }
  return default_host;
}

Endpoints::Endpoints() : Endpoints(system_path_environment().env, settings::API_BASE_URL) {}

Endpoints::Endpoints(const EnvLookup& env, std::string default_host)
    : host_(choose_host(env, default_host)) {}

std::string Endpoints::ws_url() const {
  constexpr std::string_view HTTP = "http://";
  constexpr std::string_view HTTPS = "https://";
  if (std::string_view(host_).substr(0, HTTP.size()) == HTTP) {
    return "ws://" + host_.substr(HTTP.size()) + "/ws";
  }
  std::string url = host_;
  if (const auto at = url.find(HTTPS); at != std::string::npos) {
    url.replace(at, HTTPS.size(), "wss://");
  }
  return url + "/ws";
}

}  // namespace orvane
