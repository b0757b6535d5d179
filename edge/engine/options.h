// Command lines of `edge` and `supernode`, parsed without touching the system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "edge/engine/codec.h"

namespace orvane::edge {

constexpr std::uint16_t EDGE_MGMT_PORT = 5644;
constexpr std::uint16_t SUPERNODE_MGMT_PORT = 5645;
constexpr std::uint16_t SUPERNODE_PORT = 7654;
constexpr std::uint8_t DEFAULT_PREFIX = 24;

struct EdgeOptions {
  std::string community;
  std::string key;  // secret: never printed
  bool key_from_env = false;
  std::uint32_t ip4 = 0;
  std::uint8_t prefix = DEFAULT_PREFIX;
  std::string supernode_host;
  std::uint16_t supernode_port = 0;
  std::string iface;
  bool accept_multicast = false;
  bool force_relay = false;
  bool verbose = false;
  std::uint16_t mgmt_port = EDGE_MGMT_PORT;
  std::uint16_t local_port = 0;
  std::string desc;
  std::optional<Mac> mac;
};

struct SupernodeOptions {
  std::uint16_t port = SUPERNODE_PORT;
  std::uint16_t mgmt_port = SUPERNODE_MGMT_PORT;
  bool verbose = false;
};

struct UsageError {
  std::string reason;  // one line, never containing the key
};

struct HelpRequested {};

// args excludes the program name; env_key is the value of N2N_KEY when set.
std::variant<EdgeOptions, UsageError, HelpRequested> parse_edge_args(
    const std::vector<std::string>& args, const std::optional<std::string>& env_key);
std::variant<SupernodeOptions, UsageError, HelpRequested> parse_supernode_args(
    const std::vector<std::string>& args);

std::string edge_usage();
std::string supernode_usage();

}  // namespace orvane::edge
