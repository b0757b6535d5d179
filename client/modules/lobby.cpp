/*
 * Keeps one authenticated WebSocket session to the control plane and reconnects it with backoff.
 * All logic lives in Impl, owned through a shared_ptr, so transport callbacks and scheduled timers
 * reach it by weak pointers and do nothing once it is gone. A session goes OFFLINE, CONNECTING,
 * AUTHENTICATING, ONLINE. An auth time-out, a close or too many missed pongs drop it to OFFLINE
 * and arm the next open(); a code in NO_RECONNECT or stop() ends in STOPPED, which start() never
 * leaves. States change under `mutex` and are announced after it is released, only when they
 * really changed.
 */
#include "client/modules/lobby.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "client/core/events.h"
#include "client/core/version.h"
#include "client/modules/backoff.h"

namespace orvane {

namespace {

constexpr const char* AUTH_SILENT = "сервер молчит на auth — переподключаемся";
constexpr const char* REREGISTERED = "токен устарел — перерегистрировались";
constexpr const char* REPLACED_TEXT =
    "Сессия открыта в другом окне или на другом устройстве — этот экземпляр отключён.";
constexpr const char* BANNED_TEXT = "Устройство заблокировано на сервере.";

// Truncates toward zero: 1.5 gives 1500 ms, and 0.0004 gives 0 ms.
std::chrono::milliseconds seconds(double value) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(value * 1000.0));
}

}  // namespace

struct Lobby::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::shared_ptr<EventBus> bus, std::shared_ptr<Scheduler> scheduler,
       std::shared_ptr<const Endpoints> endpoints, std::shared_ptr<Identity> identity)
      : bus(std::move(bus)),
        scheduler(std::move(scheduler)),
        endpoints(std::move(endpoints)),
        identity(std::move(identity)) {}

  const std::shared_ptr<EventBus> bus;
  const std::shared_ptr<Scheduler> scheduler;
  const std::shared_ptr<const Endpoints> endpoints;
  const std::shared_ptr<Identity> identity;
  // Never replaced after construction, so it is used without `mutex`; Lobby::send and wait_idle
  // call it directly.
  std::unique_ptr<WebSocketTransport> transport;  // set once, right after construction

  // Guards the state and what "auth_ok" brings; transport connect/close happen under it too,
  // so that no connection can open after stop().
  mutable std::mutex mutex;
  LinkState state = LinkState::OFFLINE;
  std::optional<std::string> uid;
  std::string real_ip;
  Backoff backoff;

  // These are read without `mutex` by callbacks and timers. start() and stop() still write running
  // under `mutex`, so open() and on_connected() see it together with the state.
  std::atomic<bool> running{false};
  std::atomic<bool> reregister_tried{false};
  // Each auth time-out and each round-trip chain carries the number current when it began. A timer
  // from an earlier attempt then finds a newer number and returns.
  std::atomic<std::uint64_t> auth_generation{0};
  std::atomic<std::uint64_t> ping_generation{0};
  // -1 until the first round trip; rtt_ms() reports that as no value.
  std::atomic<int> rtt{-1};
  int missed_pongs = 0;  // consecutive, in the current round-trip chain; under `mutex`

  // `fired` is set by the timer's own task, so arm() can prune entries that have already run as
  // well as cancelled ones.
  struct Armed {
    TimerHandle handle;
    std::shared_ptr<std::atomic<bool>> fired;
  };
  std::mutex timers_mutex;
  std::vector<Armed> timers;

  void make_transport(std::chrono::milliseconds open_timeout, std::chrono::milliseconds pong_timeout) {
    std::weak_ptr<Impl> weak = weak_from_this();
    transport = std::make_unique<WebSocketTransport>(
        [weak] {
          if (auto self = weak.lock()) {
            self->on_connected();
          }
        },
        [weak](const nlohmann::json& frame) {
          if (auto self = weak.lock()) {
            self->on_frame(frame);
          }
        },
        [weak](int code) {
          if (auto self = weak.lock()) {
            self->on_closed(code);
          }
        },
        open_timeout, pong_timeout);
  }

  // Spent entries are pruned on every call, so the list does not grow over a long session.
  // Checking `running` under timers_mutex pairs with cancel_timers(), which stop() calls after
  // clearing running: a timer is either refused here or already in the list that gets cancelled.
  template <class F>
  void arm(std::chrono::milliseconds delay, F step) {
    auto fired = std::make_shared<std::atomic<bool>>(false);
    const std::lock_guard lock(timers_mutex);
    std::erase_if(timers, [](const Armed& t) { return t.fired->load() || t.handle.cancelled(); });
    if (!running) {
      return;  // stop() has already cancelled everything
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    auto handle = scheduler->call_later(delay, [weak, fired, step = std::move(step)] {
      fired->store(true);
      if (auto self = weak.lock()) {
        step(*self);
      }
    });
    timers.push_back({handle, fired});
  }

  // The list is swapped out under timers_mutex and cancelled after the lock is released, so the
  // lock is not held while calling into the scheduler.
  void cancel_timers() {
    std::vector<Armed> cancelled;
    {
      const std::lock_guard lock(timers_mutex);
      cancelled.swap(timers);
    }
    for (const auto& t : cancelled) {
      t.handle.cancel();
    }
  }

  void announce(LinkState to, LinkState prev, std::string detail = "") {
    if (to != prev) {
      bus->emit(LinkChanged(to, prev, std::move(detail)));
    }
  }

  // A second start() while running is ignored, and nothing restarts a Lobby once stop() has put it
  // in STOPPED.
  void start() {
    {
      const std::lock_guard lock(mutex);
      if (running || state == LinkState::STOPPED) {
        return;
      }
      running = true;
    }
    open();
  }

  // Runs from start() and from the reconnect timer; it returns without effect when stop() came in
  // between.
  void open() {
    const std::string url = endpoints->ws_url();
    LinkState prev{};
    {
      const std::lock_guard lock(mutex);
      if (!running || state == LinkState::STOPPED) {
        return;
      }
      prev = state;
      state = LinkState::CONNECTING;
    }
    announce(LinkState::CONNECTING, prev, url);
    // Connecting after the event keeps CONNECTING ahead of whatever the attempt reports.
    const std::lock_guard lock(mutex);
    // Checked again because the lock was released for the event, and stop() or a close may have
    // changed the state meanwhile.
    if (running && state == LinkState::CONNECTING) {
      transport->connect(url);
    }
  }

  // The destructor passes quiet, so no STOPPED event is emitted then. Timers are cancelled after
  // the state change, so any that still fire find running false.
  void stop(bool quiet) {
    LinkState prev{};
    {
      const std::lock_guard lock(mutex);
      running = false;
      prev = state;
      state = LinkState::STOPPED;
      transport->close();
    }
    cancel_timers();
    if (!quiet) {
      announce(LinkState::STOPPED, prev);
    }
  }

  // On the receive thread, once the connection is open.
  void on_connected() {
    // The token is fetched and auth sent before the state is checked, without `mutex`. A stop
    // during a slow registration therefore still sends auth, but the attempt then returns without
    // reaching AUTHENTICATING.
    if (!running) {
      return;
    }
    // May load the file or register (blocking, bounded); a failure escapes to the transport,
    // which ends the attempt as 1006 and so leads to a reconnect.
    const std::string token = identity->ensure();
    transport->send(protocol::auth(token, APP_VERSION));
    LinkState prev{};
    std::uint64_t generation = 0;
    {
      const std::lock_guard lock(mutex);
      if (state != LinkState::CONNECTING) {
        return;  // stopped meanwhile
      }
      prev = state;
      state = LinkState::AUTHENTICATING;
      // The new generation ties the time-out armed below to this attempt only.
      generation = ++auth_generation;
    }
    announce(LinkState::AUTHENTICATING, prev);
    arm(seconds(AUTH_TIMEOUT_SEC), [generation](Impl& self) { self.auth_timeout(generation); });
  }

  // Returns without effect when auth_ok has arrived (it bumps auth_generation), when a later
  // attempt is under way, or when stopped.
  void auth_timeout(std::uint64_t generation) {
    LinkState prev{};
    {
      const std::lock_guard lock(mutex);
      if (generation != auth_generation || state != LinkState::AUTHENTICATING || !running) {
        return;
      }
      prev = state;
      state = LinkState::OFFLINE;  // taken now, so a late "auth_ok" or close finds it handled
    }
    bus->emit(Notice(AUTH_SILENT));
    transport->close();  // no closed callback comes for it
    went_offline(prev, protocol::WS_ABNORMAL);
  }

  // On the receive thread, once per attempt.
  void on_closed(int code) {
    if (!running) {
      return;
    }
    // Codes in NO_RECONNECT end the session for good: WS_REPLACED is reported as a session opened
    // elsewhere, any other such code as a banned device, and stop(false) announces STOPPED.
    if (protocol::NO_RECONNECT.contains(code)) {
      const bool replaced = code == protocol::WS_REPLACED;
      bus->emit(Error(replaced ? protocol::ERR_REPLACED : protocol::ERR_BANNED_DEVICE,
                      replaced ? REPLACED_TEXT : BANNED_TEXT));
      stop(false);
      return;
    }
    LinkState prev{};
    {
      const std::lock_guard lock(mutex);
      if (state == LinkState::OFFLINE || state == LinkState::STOPPED) {
        return;  // already handled (auth time-out) or stopped
      }
      prev = state;
      state = LinkState::OFFLINE;
    }
    went_offline(prev, code);
  }

  // The state is already OFFLINE; tells it and schedules the next attempt.
  void went_offline(LinkState prev, int code) {
    // A rejected token brings one re-registration. reregister_tried is cleared only by a
    // successful auth_ok, so a second rejection in a row just reconnects with backoff.
    // Registration blocks without `mutex`, hence the state check after it.
    if (code == protocol::WS_AUTH_REJECT && !reregister_tried.exchange(true)) {
      try {
        identity->register_device();
        bus->emit(Notice(REREGISTERED));
      } catch (const std::exception& e) {
        bus->emit(Error(protocol::ERR_REGISTER, e.what()));
      }
    }
    double delay = 0;
    {
      const std::lock_guard lock(mutex);
      if (!running || state != LinkState::OFFLINE) {
        return;  // stopped while registering
      }
      // One step is taken per failure; with the default Backoff, three failures in a row wait 3, 6
      // and 12 seconds.
      delay = backoff.next();
    }
    announce(LinkState::OFFLINE, prev, "код " + std::to_string(code));
    arm(seconds(delay), [](Impl& self) { self.open(); });
  }

  void on_frame(const nlohmann::json& frame) {
    // auth_ok is handled here and never published as a Frame; every other frame goes to the bus
    // unchanged.
    if (protocol::frame_type(frame) == "auth_ok") {
      on_auth_ok(frame);
      return;
    }
    bus->emit(Frame(frame));
  }

  void on_auth_ok(const nlohmann::json& frame) {
    const auto ok = protocol::read_auth_ok(frame);
    LinkState prev{};
    std::uint64_t chain = 0;
    {
      const std::lock_guard lock(mutex);
      // ONLINE is accepted as well, so a repeated auth_ok refreshes uid and IP and starts a new
      // round-trip chain.
      if (state != LinkState::AUTHENTICATING && state != LinkState::ONLINE) {
        return;  // late: the attempt was already given up
      }
      uid = ok.uid;
      real_ip = ok.ip;
      backoff.reset();
      reregister_tried = false;
      ++auth_generation;  // the pending auth time-out does nothing now
      prev = state;
      state = LinkState::ONLINE;
      chain = ++ping_generation;  // ends the previous round-trip chain
      missed_pongs = 0;
    }
    announce(LinkState::ONLINE, prev);
    bus->emit(Authenticated(ok.uid.value_or(""), ok.ip));
    // The first ping goes out at once; later ones follow every RTT_INTERVAL_SEC through the timer
    // that rtt_step arms.
    rtt_step(chain);
  }

  // Each step pings and re-arms itself with the same chain number. The chain ends when auth_ok
  // starts a new one, on stop, or once the state leaves ONLINE.
  void rtt_step(std::uint64_t chain) {
    {
      const std::lock_guard lock(mutex);
      if (chain != ping_generation || !running || state != LinkState::ONLINE) {
        return;
      }
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    transport->ping(
        [weak](int ms) {
          if (auto self = weak.lock()) {
            self->on_rtt(ms);
          }
        },
        [weak, chain] {
          if (auto self = weak.lock()) {
            self->on_pong_missed(chain);
          }
        });
    arm(seconds(RTT_INTERVAL_SEC), [chain](Impl& self) { self.rtt_step(chain); });
  }

  // On the ping thread.
  void on_rtt(int ms) {
    {
      const std::lock_guard lock(mutex);
      // Any answered ping clears the count, so only consecutive misses reach the limit. The
      // measured time is also sent back to the server and published.
      missed_pongs = 0;
    }
    rtt = ms;
    transport->send(protocol::rtt(ms));
    bus->emit(Rtt(ms));
  }

  // On the ping thread. A connection that stops answering pings is taken for lost: without
  // this, a half-open connection would stay ONLINE until the system gives up on it.
  void on_pong_missed(std::uint64_t chain) {
    LinkState prev{};
    {
      const std::lock_guard lock(mutex);
      if (chain != ping_generation || !running || state != LinkState::ONLINE) {
        return;
      }
      // Below the limit a miss is only counted; the miss that brings the count to
      // MISSED_PONGS_LIMIT drops the link and resets the count.
      if (++missed_pongs < MISSED_PONGS_LIMIT) {
        return;
      }
      missed_pongs = 0;
      prev = state;
      state = LinkState::OFFLINE;  // taken now, so the close that follows finds it handled
    }
    transport->close();  // no closed callback comes for it
    went_offline(prev, protocol::WS_ABNORMAL);
  }

  [[nodiscard]] int missed() const {
    const std::lock_guard lock(mutex);
    return missed_pongs;
  }
};

Lobby::Lobby(std::shared_ptr<EventBus> bus, std::shared_ptr<Scheduler> scheduler,
             std::shared_ptr<const Endpoints> endpoints, std::shared_ptr<Identity> identity,
             std::chrono::milliseconds open_timeout, std::chrono::milliseconds pong_timeout)
    : impl_(std::make_shared<Impl>(std::move(bus), std::move(scheduler), std::move(endpoints),
                                   std::move(identity))) {
  // Called only after make_shared has returned, because the callbacks it builds need
  // weak_from_this(), which is empty before then.
  impl_->make_transport(open_timeout, pong_timeout);
}

// A quiet stop: callbacks that outlive the Lobby hold only weak pointers, and any that run
// afterwards find running false.
Lobby::~Lobby() {
  impl_->stop(true);
}

// Context options win: an `endpoints` option or the environment, an `identity` option or a new
// Identity bound to the same Endpoints, the context's scheduler or a new ThreadScheduler.
std::shared_ptr<Module> Lobby::setup(ModuleContext& ctx) {
  auto endpoints =
      std::make_shared<const Endpoints>(ctx.option<Endpoints>("endpoints").value_or(Endpoints()));
  auto identity = ctx.option<std::shared_ptr<Identity>>("identity").value_or(nullptr);
  if (!identity) {
    identity = std::make_shared<Identity>(Identity::DEFAULT_API_BASE, endpoints);
  }
  auto scheduler = ctx.scheduler ? ctx.scheduler : std::make_shared<ThreadScheduler>();
  return std::make_shared<Lobby>(ctx.bus, std::move(scheduler), std::move(endpoints), std::move(identity));
}

void Lobby::start() {
  impl_->start();
}

void Lobby::stop() {
  impl_->stop(false);
}

// Passes straight to the transport, whatever the link state, and returns its result.
bool Lobby::send(const protocol::OutFrame& frame) {
  return impl_->transport->send(frame);
}

LinkState Lobby::state() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

std::optional<std::string> Lobby::uid() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->uid;
}

std::string Lobby::real_ip() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->real_ip;
}

int Lobby::missed_pongs() const {
  return impl_->missed();
}

std::optional<int> Lobby::rtt_ms() const {
  const int value = impl_->rtt.load();
  return value < 0 ? std::nullopt : std::optional<int>(value);
}

const Endpoints& Lobby::endpoints() const {
  return *impl_->endpoints;
}

bool Lobby::wait_idle(std::chrono::milliseconds timeout) const {
  return impl_->transport->wait_idle(timeout);
}

// Builds the module through setup() under Lobby::NAME.
ModuleSpec lobby_module() {
  return {Lobby::NAME, {}, [](ModuleContext& ctx) { return Lobby::setup(ctx); }};
}

}  // namespace orvane
