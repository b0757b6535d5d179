#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Everything the mesh needs to raise the overlay, and nothing more.
struct Grant {
  std::string community;
  std::string key;
  std::string ip;  // own overlay address, optionally "/prefix"
  std::string supernode;

  // `ip` without the mask: what the user is shown and what services listen on.
  [[nodiscard]] std::string address() const { return ip.substr(0, ip.find('/')); }
  [[nodiscard]] bool valid() const {
    return !community.empty() && !key.empty() && !ip.empty() && !supernode.empty();
  }
};

enum class MeshState { DOWN, RAISING, UP, FAILED };

// "down", "raising", "up", "failed".
std::string_view to_string(MeshState state);

}  // namespace orvane
