/*
 * Reads the edge daemon's peer list over its UDP management port. query_edges sends the edges
 * request and hands every reply datagram to read_edges_datagram, whose callback answers false once
 * the end object has been read and true otherwise. Each datagram is first cut into top-level JSON
 * objects by json_objects, a brace and string scanner, so several objects in one datagram, or one
 * spread over lines, all get parsed.
 */
#include "client/mesh/edge_management.h"

#include <nlohmann/json.hpp>

#include "client/os/loopback_udp.h"
#include "common/text.h"

namespace orvane {

std::vector<std::string_view> json_objects(std::string_view text) {
  std::vector<std::string_view> objects;
  std::size_t depth = 0;
  std::size_t start = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside a string braces do not count, and a backslash makes the next character literal, so an
    // escaped quote does not end the string.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (depth == 0) {
      if (c == '{') {
        start = i;
        depth = 1;
      }
      continue;  // anything between objects is not ours to read
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      objects.push_back(text.substr(start, i - start + 1));
    }
  }
  return objects;
}

bool read_edges_datagram(std::string_view datagram, std::vector<PeerInfo>& peers) {
  const std::string text = valid_utf8(datagram);
  for (const auto object : json_objects(text)) {
    // Objects that fail to parse come back as a discarded value rather than throwing, and the
    // is_object check below skips them.
    const auto json = nlohmann::json::parse(object, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
      continue;
    }
    const auto type = json.find("_type");
    if (type == json.end() || !type->is_string()) {
      continue;
    }
    // An end object stops this datagram at once, so rows after it are dropped.
    if (*type == "end") {
      return true;
    }
    if (*type != "row") {
      continue;
    }
    std::string address;
    if (const auto ip = json.find("ip4addr"); ip != json.end() && ip->is_string()) {
      const auto& text_ip = ip->get_ref<const std::string&>();
      address = text_ip.substr(0, text_ip.find('/'));
    }
    // Rows with no ip4addr, a non-string one, or one starting with '/' are left out.
    if (address.empty()) {
      continue;
    }
    const auto mode = json.find("mode");
    // A missing mode or any value but exactly "p2p" counts as relayed.
    const bool direct = mode != json.end() && mode->is_string() && *mode == "p2p";
    peers.push_back({address, direct});
  }
  return false;
}

std::vector<PeerInfo> query_edges(std::uint16_t port, std::chrono::milliseconds timeout) {
  std::vector<PeerInfo> peers;
  udp_exchange(port, std::string(EDGES_REQUEST), timeout,
               [&](const std::string& datagram) { return !read_edges_datagram(datagram, peers); });
  return peers;
}

}  // namespace orvane
