#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/event_bus.h"
#include "client/core/registry.h"
#include "client/core/scheduler.h"
#include "client/mesh/mesh.h"
#include "client/modules/module_events.h"
#include "client/modules/module_services.h"
#include "client/os/command_runner.h"

namespace orvane {

// How the system `ping` is called and how its output is read.
enum class PingStyle {
  LINUX,    // ping -c 1 -W 1 -- ADDR, UTF-8 output
  WINDOWS,  // ping -n 1 -w 800 ADDR, output in code page 866 (Russian Windows)
};
// The style of the platform this build runs on.
PingStyle native_ping_style();

struct PingCommand {
  std::string program;
  std::vector<std::string> args;
};

// True for a plain dotted-quad IPv4 address ("100.64.0.7"): four decimal numbers up to 255,
// nothing else. Member addresses come from the server; nothing else is handed to `ping`.
bool is_plain_ipv4(std::string_view text);
// The command that pings `address` once, or nullopt when the address is not plain IPv4.
std::optional<PingCommand> ping_command(PingStyle style, std::string_view address);
// Code page 866 to UTF-8: ASCII as is, the Cyrillic letters decoded, every other byte U+FFFD.
std::string cp866_to_utf8(std::string_view bytes);
// The whole milliseconds after "time" or "время" (any letter case), then "=" or "<",
// optional blanks and digits; nullopt when the text has no such reply.
std::optional<int> reply_time_ms(std::string_view utf8);
// A finished `ping` run as a result: none for no start, a time-out or a non-zero exit; the
// reply time when the output has one; 0 for a success without a readable time.
std::optional<int> ping_result(PingStyle style, const CommandResult& result);

struct QualityConfig {
  std::shared_ptr<CommandRunner> runner;  // empty: the real one
  std::optional<PingStyle> style;         // empty: native_ping_style()
};

// The module "quality" (requires "lobby", "rooms", "mesh"): pings every other member of the
// current room over the overlay with the system `ping` and reads each member's path (direct or
// relayed) from the edge daemon's own peer table. Idle while the mesh is not UP; the first
// cycle 0.5 s after UP, then one cycle at a time, each 5 s after the previous one ended.
// Any mesh change away from UP clears the pings and paths and makes a running cycle stale.
//
// Threads: the timer thread only decides and spawns; a cycle runs on "orvane-quality" with at
// most PING_FANOUT probe threads "orvane-ping". One mutex guards the maps, the peer table and
// the timer; no event is emitted under it.
class Quality final : public Module {
 public:
  static constexpr const char* NAME = "quality";
  static constexpr std::chrono::milliseconds PEER_PING{5000};
  static constexpr std::chrono::milliseconds FIRST_DELAY{500};
  static constexpr std::chrono::milliseconds PING_TIMEOUT{3000};
  static constexpr std::size_t PING_FANOUT = 8;

  Quality(std::shared_ptr<EventBus> bus, std::shared_ptr<ServerLink> lobby, std::shared_ptr<RoomView> rooms,
          std::shared_ptr<Mesh> mesh, std::shared_ptr<Scheduler> scheduler, QualityConfig config = {});
  ~Quality() override;

  // One echo to `ip`: whole milliseconds, 0, or none for no reply. Blocks up to 3 s.
  [[nodiscard]] std::optional<int> ping_ms(const std::string& ip) const;
  // Final: cancels the next tick; a running cycle ends at its next test of liveness.
  void stop() override;

  [[nodiscard]] std::map<std::string, std::optional<int>> pings() const;
  [[nodiscard]] std::map<std::string, bool> paths() const;
  // Waits until no cycle thread runs (orderly shutdown, tests).
  bool wait_idle(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane
