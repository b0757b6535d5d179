#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::shell {

// Cumulative byte counters of one network interface since it appeared.
struct IfaceCounters {
  std::string name;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  bool operator==(const IfaceCounters&) const = default;
};

// Every interface's counters; none when the system cannot tell.
std::optional<std::vector<IfaceCounters>> read_iface_counters();

// The counters in the text of Linux's /proc/net/dev (two header lines, then
// "name: rx_bytes ... (8 receive fields) tx_bytes ..."); malformed lines are skipped.
std::vector<IfaceCounters> parse_proc_net_dev(std::string_view text);

// The overlay interface among `all`: the one named `iface`, else the first whose lower-cased
// name contains "orvane"; none when neither exists.
std::optional<IfaceCounters> pick_overlay(const std::vector<IfaceCounters>& all, std::string_view iface);

// The traffic dot between two samples: "both", "onlyTx", "onlyRx" or "off". A counter that went
// down (the interface was re-created) counts as no traffic.
std::string_view traffic_between(const IfaceCounters& before, const IfaceCounters& now);

}  // namespace orvane::shell
