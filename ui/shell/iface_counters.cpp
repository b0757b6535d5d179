/*
 * Turns interface byte counters into a traffic indicator. parse_proc_net_dev reads the Linux
 * counter text, pick_overlay selects the overlay interface from the list, and traffic_between
 * compares two samples of it.
 */
#include "ui/shell/iface_counters.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "common/text.h"

namespace orvane::shell {

std::vector<IfaceCounters> parse_proc_net_dev(std::string_view text) {
  std::vector<IfaceCounters> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      continue;  // the header lines
    }
    IfaceCounters entry;
    entry.name = std::string(trim(std::string_view(line).substr(0, colon)));
    std::istringstream fields(line.substr(colon + 1));
    // A line counts only when it has a name and at least nine numbers, enough to reach the
    // transmit byte count.
    std::uint64_t values[9] = {};
    bool ok = !entry.name.empty();
    for (auto& value : values) {
      if (!(fields >> value)) {
        ok = false;
        break;
      }
    }
    if (!ok) {
      continue;
    }
    entry.received = values[0];
    // Index 8 follows the eight receive fields. For example, "eth0: 100 2 0 0 0 0 0 0 50" gives
    // received 100 and sent 50.
    entry.sent = values[8];
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<IfaceCounters> pick_overlay(const std::vector<IfaceCounters>& all, std::string_view iface) {
  // An exact name match wins over any substring match, even one earlier in the list.
  for (const auto& entry : all) {
    if (entry.name == iface) {
      return entry;
    }
  }
  for (const auto& entry : all) {
    std::string lower = entry.name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("orvane") != std::string::npos) {
      return entry;
    }
  }
  return std::nullopt;
}

std::string_view traffic_between(const IfaceCounters& before, const IfaceCounters& now) {
  // Strictly greater: an equal or smaller counter, as after a re-created interface, counts as no
  // traffic.
  const bool sending = now.sent > before.sent;
  const bool receiving = now.received > before.received;
  if (sending && receiving) {
    return "both";
  }
  return sending ? "onlyTx" : receiving ? "onlyRx" : "off";
}

}  // namespace orvane::shell
