/*
 * Measures how each room member is reached over the overlay: periodic cycles ping each peer's
 * overlay address with the system ping command and ask the mesh whether the peer is direct or
 * relayed. Presence events for the current room fill the uid-to-address table; a mesh change to UP
 * arms the timer, and any other change raises an epoch, cancels the timer and clears results. A
 * tick starts at most one background cycle, which fans pings out to worker threads, stores each
 * result and emits PeerPing, then emits PeerPath for changed paths. Stores are checked against the
 * stop flag, mesh state and epoch, so a stale cycle writes nothing.
 */
#include "client/modules/quality.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "client/core/events.h"
#include "client/modules/thread_group.h"
#include "client/os/process_command_runner.h"
#include "client/os/thread_name.h"

namespace orvane {

PingStyle native_ping_style() {
#if defined(_WIN32)
  return PingStyle::WINDOWS;
#else
  return PingStyle::LINUX;
#endif
}

bool is_plain_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('.', pos), text.size());
    const std::string_view part = text.substr(pos, end - pos);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    // A leading zero could be read as octal by the resolver: not plain.
    if ((part.size() > 1 && part[0] == '0') || std::stoi(std::string(part)) > 255 || ++parts > 4) {
      return false;
    }
    pos = end + 1;
  }
  return parts == 4;
}

// Only plain IPv4 text becomes a command, so the argument is digits and dots and cannot start with
// a hyphen; anything else gives nullopt, which ping_ms reports as no answer.
std::optional<PingCommand> ping_command(PingStyle style, std::string_view address) {
  if (!is_plain_ipv4(address)) {
    return std::nullopt;
  }
  const std::string ip(address);
  if (style == PingStyle::LINUX) {
    // "-n" means something else here; "--" ends the options in any case.
    return PingCommand{"ping", {"-c", "1", "-W", "1", "--", ip}};
  }
  // Windows' ping takes no "--"; the address check above is what keeps it an address.
  return PingCommand{"ping", {"-n", "1", "-w", "800", ip}};
}

namespace {

// Handles code points below 0x10000 only, enough for what cp866_to_utf8 passes in; 0x0412 becomes
// 0xD0 0x92.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ASCII and Cyrillic letters to lower case; every other byte as it is.
std::string lower_ru(std::string_view utf8) {
  std::string out(utf8);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto b = static_cast<unsigned char>(out[i]);
    if (b >= 'A' && b <= 'Z') {
      out[i] = static_cast<char>(b - 'A' + 'a');
    } else if (b == 0xD0 && i + 1 < out.size()) {
      auto n = static_cast<unsigned char>(out[i + 1]);
      if (n >= 0x90 && n <= 0x9F) {  // А..П
        out[i + 1] = static_cast<char>(n + 0x20);
      } else if (n >= 0xA0 && n <= 0xAF) {  // Р..Я
        out[i] = static_cast<char>(0xD1);
        out[i + 1] = static_cast<char>(n - 0x20);
      } else if (n == 0x81) {  // Ё
        out[i] = static_cast<char>(0xD1);
        out[i + 1] = static_cast<char>(0x91);
      }
      ++i;
    }
  }
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string cp866_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else if (b <= 0xAF) {  // А..Я, а..п
      append_utf8(out, 0x0410 + (b - 0x80));
    } else if (b >= 0xE0 && b <= 0xEF) {  // р..я
      append_utf8(out, 0x0440 + (b - 0xE0));
    } else if (b == 0xF0) {
      append_utf8(out, 0x0401);
    } else if (b == 0xF1) {
      append_utf8(out, 0x0451);
    } else {
      append_utf8(out, 0xFFFD);  // box drawing and the like: nothing a reply time needs
    }
  }
  return out;
}

// Lower-cases first so "Time" and "ВРЕМЯ" match, then takes the first "time", else "время",
// followed by '=' or '<' and an integer: "time=23.4 ms" gives 23 and "время<1мс" gives 1.
// Occurrences without a number after them are skipped.
std::optional<int> reply_time_ms(std::string_view utf8) {
  const std::string text = lower_ru(utf8);
  for (const std::string_view word : {std::string_view("time"), std::string_view("время")}) {
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
      std::size_t i = at + word.size();
      if (i >= text.size() || (text[i] != '=' && text[i] != '<')) {
        continue;
      }
      ++i;
      while (i < text.size() && is_space(text[i])) {
        ++i;
      }
      int value = 0;
      const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), value);
      if (error == std::errc() && end != text.data() + i) {
        return value;
      }
    }
  }
  return std::nullopt;
}

std::optional<int> ping_result(PingStyle style, const CommandResult& result) {
  if (!result.started || result.timed_out || result.exit_code != 0) {
    return std::nullopt;
  }
  const std::string text = style == PingStyle::WINDOWS ? cp866_to_utf8(result.out) : result.out;
  // A successful exit with no readable time still counts as an answer and reports 0 ms rather than
  // nullopt.
  return reply_time_ms(text).value_or(0);
}

struct Quality::Impl {
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<ServerLink> lobby;
  std::shared_ptr<RoomView> rooms;
  std::shared_ptr<Mesh> mesh;
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<CommandRunner> runner;
  PingStyle style = PingStyle::LINUX;
  EventBus::SubscriptionId presence_sub = 0;
  EventBus::SubscriptionId mesh_sub = 0;
  std::weak_ptr<Impl> self;

  mutable std::mutex mutex;
  std::map<std::string, std::string> table;  // uid → overlay address
  std::map<std::string, std::optional<int>> pings;
  std::map<std::string, bool> paths;
  TimerHandle timer;
  // Raised by every mesh change away from UP: a cycle started before it is stale.
  std::uint64_t epoch = 0;
  // Set by tick when it hands a cycle to a thread and cleared at the end of cycle, so at most one
  // cycle runs at a time.
  std::atomic<bool> busy{false};
  std::atomic<bool> stopped{false};
  ThreadGroup threads;

  std::optional<int> ping_ms(const std::string& ip) const {
    const auto command = ping_command(style, ip);
    if (!command) {
      return std::nullopt;
    }
    try {
      return ping_result(style, runner->run(command->program, command->args, PING_TIMEOUT));
    } catch (...) {
      return std::nullopt;
    }
  }

  // A cycle stays live while the module runs, the mesh is up now and no mesh change since the
  // cycle began has raised the epoch.
  bool live(std::uint64_t cycle_epoch) const {
    if (stopped.load() || !mesh->up_now()) {
      return false;
    }
    const std::lock_guard lock(mutex);
    return epoch == cycle_epoch;
  }

  void on_presence(const Presence& e) {
    const std::optional<std::string> room = rooms->room_id();
    // Presence for any other room is ignored, as is every presence while outside a room.
    if (!room || *room != e.room_id) {
      return;
    }
    const std::optional<std::string> me = lobby->uid();
    std::map<std::string, std::string> fresh;
    for (const auto& member : e.members) {
      if ((me && member.uid == *me) || member.ip.empty()) {
        continue;
      }
      fresh[member.uid] = member.ip.substr(0, member.ip.find('/'));
    }
    const std::lock_guard lock(mutex);
    table = std::move(fresh);
    std::erase_if(paths, [&](const auto& entry) { return !table.contains(entry.first); });
    std::erase_if(pings, [&](const auto& entry) { return !table.contains(entry.first); });
  }

  void on_mesh(const MeshChanged& e) {
    if (e.state == MeshState::UP) {
      schedule(FIRST_DELAY);
      return;
    }
    const std::lock_guard lock(mutex);
    // Raising the epoch makes a running cycle stale, so its later stores and path refresh are
    // discarded.
    ++epoch;
    timer.cancel();
    pings.clear();
    paths.clear();
  }

  void schedule(std::chrono::milliseconds delay) {
    const std::lock_guard lock(mutex);
    // Cancelling and re-arming under the mutex keeps at most one timer pending; the stopped check
    // pairs with stop(), so nothing is armed once it has run.
    timer.cancel();
    if (stopped.load()) {
      return;
    }
    timer = scheduler->call_later(delay, [weak = self] {
      if (auto impl = weak.lock()) {
        impl->tick();
      }
    });
  }

  void tick() {
    if (stopped.load() || !mesh->up_now()) {
      return;  // paused until the mesh is UP again
    }
    std::map<std::string, std::string> peers;
    std::uint64_t cycle_epoch = 0;
    {
      const std::lock_guard lock(mutex);
      peers = table;
      cycle_epoch = epoch;
    }
    // With no peers, or a cycle still running, the tick only re-arms the timer for the next round.
    if (peers.empty() || busy.exchange(true)) {
      schedule(PEER_PING);
      return;
    }
    try {
      // The thread holds a strong pointer so Impl outlives the cycle, and works on a copy of the
      // table so presence updates meanwhile do not affect it.
      threads.spawn([impl = self.lock(), peers = std::move(peers), cycle_epoch] {
        set_thread_name("orvane-quality");
        impl->cycle(peers, cycle_epoch);
        impl->threads.finished();
      });
    } catch (...) {
      // Releasing busy here keeps a failed spawn from blocking every later cycle.
      busy = false;
      schedule(PEER_PING);
    }
  }

  void cycle(const std::map<std::string, std::string>& peers, std::uint64_t cycle_epoch) {
    try {
      // Liveness is checked again after the probes because the mesh may have changed while they
      // ran; paths refresh only when every probe was stored.
      if (!peers.empty() && live(cycle_epoch) && probe_all(peers, cycle_epoch) && live(cycle_epoch)) {
        refresh_paths(cycle_epoch);
      }
    } catch (...) {
      // An unexpected failure ends this cycle only; the next one is still scheduled.
    }
    busy = false;
    schedule(PEER_PING);
  }

  // Pings every peer on at most PING_FANOUT threads and reports the results in the order they
  // come; false when the module stopped being live before all were taken.
  bool probe_all(const std::map<std::string, std::string>& peers, std::uint64_t cycle_epoch) {
    const std::vector<std::pair<std::string, std::string>> jobs(peers.begin(), peers.end());
    struct Results {
      std::mutex mutex;
      std::condition_variable ready;
      std::deque<std::pair<std::string, std::optional<int>>> queue;
    } results;
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      set_thread_name("orvane-ping");
      // Each worker claims the next unclaimed index until none remain; setting next to jobs.size()
      // stops them early.
      for (std::size_t k = next++; k < jobs.size(); k = next++) {
        const auto& [uid, address] = jobs[k];
        std::optional<int> ms;
        // Once the cycle is stale, remaining claimed probes report nullopt without running ping.
        if (!address.empty() && live(cycle_epoch)) {
          ms = ping_ms(address);
        }
        {
          const std::lock_guard lock(results.mutex);
          results.queue.emplace_back(uid, ms);
        }
        results.ready.notify_all();
      }
    };
    std::vector<std::thread> pool;
    // Declared after results and pool, so on any return or exception it joins all workers before
    // the queue and jobs they use are destroyed.
    struct Joiner {
      std::vector<std::thread>& pool;
      ~Joiner() {
        for (auto& t : pool) {
          t.join();
        }
      }
    } joiner{pool};
    // Never more threads than jobs, so two peers start at most two workers.
    const std::size_t width = std::min(PING_FANOUT, jobs.size());
    for (std::size_t i = 0; i < width; ++i) {
      pool.emplace_back(worker);
    }
    // One result per job is taken, in completion order rather than peer order.
    for (std::size_t taken = 0; taken < jobs.size(); ++taken) {
      std::pair<std::string, std::optional<int>> result;
      {
        std::unique_lock lock(results.mutex);
        results.ready.wait(lock, [&] { return !results.queue.empty(); });
        result = std::move(results.queue.front());
        results.queue.pop_front();
      }
      if (!store_ping(result.first, result.second, cycle_epoch)) {
        next = jobs.size();  // probes not yet started are not run at all
        return false;
      }
      bus->emit(PeerPing(result.first, result.second));
    }
    return true;
  }

  bool store_ping(const std::string& uid, std::optional<int> ms, std::uint64_t cycle_epoch) {
    if (stopped.load() || !mesh->up_now()) {
      return false;
    }
    const std::lock_guard lock(mutex);
    if (epoch != cycle_epoch) {
      return false;
    }
    pings[uid] = ms;
    return true;
  }

  void refresh_paths(std::uint64_t cycle_epoch) {
    std::map<std::string, std::string> uid_of;
    {
      const std::lock_guard lock(mutex);
      for (const auto& [uid, address] : table) {
        if (!address.empty()) {
          // Reversed to address → uid because the mesh reports peers by address; if two uids share
          // an address, the later uid in map order wins.
          uid_of[address] = uid;
        }
      }
    }
    const std::vector<PeerInfo> reported = mesh->peers();
    std::vector<PeerPath> changed;
    {
      const std::lock_guard lock(mutex);
      if (epoch != cycle_epoch) {
        return;
      }
      for (const auto& peer : reported) {
        const auto found = uid_of.find(peer.address);
        if (found == uid_of.end()) {
          continue;
        }
        const auto known = paths.find(found->second);
        // Only a new or changed path produces an event; repeated reports stay silent.
        if (known == paths.end() || known->second != peer.direct) {
          paths[found->second] = peer.direct;
          changed.emplace_back(found->second, peer.direct);
        }
      }
    }
    // Emitted after the mutex is released, so handlers may call paths() without deadlocking.
    for (const auto& event : changed) {
      bus->emit(event);
    }
  }
};

Quality::Quality(std::shared_ptr<EventBus> bus, std::shared_ptr<ServerLink> lobby,
                 std::shared_ptr<RoomView> rooms, std::shared_ptr<Mesh> mesh,
                 std::shared_ptr<Scheduler> scheduler, QualityConfig config)
    : impl_(std::make_shared<Impl>()) {
  // Set first because tick and schedule hand out pointers derived from it.
  impl_->self = impl_;
  impl_->bus = std::move(bus);
  impl_->lobby = std::move(lobby);
  impl_->rooms = std::move(rooms);
  impl_->mesh = std::move(mesh);
  impl_->scheduler = std::move(scheduler);
  impl_->runner = config.runner ? std::move(config.runner) : std::make_shared<ProcessCommandRunner>();
  impl_->style = config.style.value_or(native_ping_style());
  const std::weak_ptr<Impl> weak = impl_;
  // Handlers capture a weak pointer, so an event arriving after Impl is gone does nothing.
  impl_->presence_sub = impl_->bus->on<Presence>([weak](const Presence& e) {
    if (auto impl = weak.lock()) {
      impl->on_presence(e);
    }
  });
  impl_->mesh_sub = impl_->bus->on<MeshChanged>([weak](const MeshChanged& e) {
    if (auto impl = weak.lock()) {
      impl->on_mesh(e);
    }
  });
}

Quality::~Quality() {
  // Stops before unsubscribing; a running cycle thread is not waited for here, wait_idle does
  // that.
  stop();
  impl_->bus->off<Presence>(impl_->presence_sub);
  impl_->bus->off<MeshChanged>(impl_->mesh_sub);
}

std::optional<int> Quality::ping_ms(const std::string& ip) const {
  return impl_->ping_ms(ip);
}

void Quality::stop() {
  // Set before the mutex is taken, so a running cycle sees it at its next check and stores nothing
  // more.
  impl_->stopped = true;
  const std::lock_guard lock(impl_->mutex);
  impl_->timer.cancel();
}

std::map<std::string, std::optional<int>> Quality::pings() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->pings;
}

std::map<std::string, bool> Quality::paths() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->paths;
}

bool Quality::wait_idle(std::chrono::milliseconds timeout) const {
  return impl_->threads.wait_idle(timeout);
}

}  // namespace orvane
