// Fuzz target: one management reply datagram from whatever answers on the edge's port, through
// the client's reading of it.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "client/mesh/edge_management.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  for (const auto object : orvane::json_objects(datagram)) {
    // Every piece handed out must be a brace-delimited slice of the input.
    if (object.empty() || object.front() != '{' || object.back() != '}' || object.data() < datagram.data() ||
        object.data() + object.size() > datagram.data() + size) {
      std::abort();
    }
  }
  std::vector<orvane::PeerInfo> peers;
  orvane::read_edges_datagram(datagram, peers);
  for (const auto& peer : peers) {
    if (peer.address.empty() || peer.address.find('/') != std::string::npos) {
      std::abort();  // rows without an address are left out; the mask is cut off
    }
  }
  return 0;
}
