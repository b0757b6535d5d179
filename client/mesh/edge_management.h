#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/mesh/edge_control.h"

namespace orvane {

inline constexpr std::uint16_t MGMT_PORT = 5644;
inline constexpr std::chrono::milliseconds MGMT_TIMEOUT{1500};
// A read request of the daemon's management protocol: command `edges`, tag "orvane".
inline constexpr std::string_view EDGES_REQUEST = "r orvane edges\n";

// The top-level JSON objects in `text`, in order, whatever line breaks lie between or inside
// them; text outside braces is passed over and an unclosed object at the end is dropped.
std::vector<std::string_view> json_objects(std::string_view text);

// Adds the peers of one reply datagram to `peers`; true when the datagram carried the "end" object
// (rows after it are not read).
bool read_edges_datagram(std::string_view datagram, std::vector<PeerInfo>& peers);

// Asks the edge daemon on 127.0.0.1:`port` for its peers. Every failure ends in the list gathered
// so far, possibly empty.
std::vector<PeerInfo> query_edges(std::uint16_t port = MGMT_PORT,
                                  std::chrono::milliseconds timeout = MGMT_TIMEOUT);

}  // namespace orvane
