// GetIfTable2 needs Vista or later.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
// clang-format on

#include "client/os/win32_text.h"
#include "ui/shell/iface_counters.h"

namespace orvane::shell {

// Takes the counters from the system interface table; a failing call or a null table yields none.
std::optional<std::vector<IfaceCounters>> read_iface_counters() {
  MIB_IF_TABLE2* table = nullptr;
  if (GetIfTable2(&table) != NO_ERROR || table == nullptr) {
    return std::nullopt;
  }
  std::vector<IfaceCounters> out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    // Aggregate order is name, sent, received: OutOctets goes to sent and InOctets to received,
    // and the alias is narrowed from wide text.
    out.push_back({win::narrow(row.Alias), row.OutOctets, row.InOctets});
  }
  // The table is released only after every row has been copied out.
  FreeMibTable(table);
  return out;
}

}  // namespace orvane::shell
