/*
 * Reads the Linux /proc/net/dev file whole and parses it; the result is empty when the file cannot
 * be opened.
 */
#include <fstream>
#include <iterator>

#include "ui/shell/iface_counters.h"

namespace orvane::shell {

std::optional<std::vector<IfaceCounters>> read_iface_counters() {
  std::ifstream in("/proc/net/dev");
  if (!in) {
    return std::nullopt;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_proc_net_dev(text);
}

}  // namespace orvane::shell
