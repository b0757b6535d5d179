#include "client/mesh/mesh.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "client/core/events.h"
#include "client/os/thread_name.h"

namespace orvane {

namespace {
constexpr const char* INCOMPLETE_GRANT = "неполный грант";
}

// Who may call the edge: at most one thread at a time holds the edge (`edge_busy`), and nobody
// waits for it except raise threads, which are background threads of their own. A down() that
// finds the edge held leaves the stop to the holder: the holder is a raise made stale by that
// very down(), and a stale raise stops its own child before it lets go. So a down() never
// stops an edge launched by a newer up(), and no child of an older raise survives.
//
// Events: every state change queues its MeshChanged under the mutex, so the queue holds them
// in the order of the changes; whichever thread finds nobody delivering drains the queue
// without holding any lock. A subscriber that calls up()/down() queues its event behind the
// one being delivered and returns at once.
// How long up()/down() wait for another thread to deliver their event.
constexpr std::chrono::seconds DELIVERY_WAIT{1};

struct Mesh::Core {
  Core(std::shared_ptr<EventBus> bus, std::shared_ptr<EdgeControl> edge)
      : bus(std::move(bus)), edge(std::move(edge)) {}

  const std::shared_ptr<EventBus> bus;
  const std::shared_ptr<EdgeControl> edge;

  // Guards everything below except `state`'s lock-free reads. Never held while the edge is
  // called or an event is delivered.
  mutable std::mutex mutex;
  std::condition_variable edge_free;  // `edge_busy` cleared or the generation moved on
  std::atomic<MeshState> state{MeshState::DOWN};
  std::optional<Grant> grant;
  std::uint64_t generation = 0;
  bool edge_busy = false;
  int raises_running = 0;           // raise threads not yet finished
  std::condition_variable settled;  // `raises_running` dropped
  std::deque<MeshChanged> outbox;
  bool delivering = false;
  std::thread::id deliverer;        // the thread delivering while `delivering`
  std::uint64_t queued_events = 0;  // events ever queued
  std::uint64_t delivered_events = 0;
  std::condition_variable delivered;

  [[nodiscard]] std::string address_locked() const {
    return (grant && state.load() == MeshState::UP) ? grant->address() : std::string{};
  }

  // Under the mutex: moves to `next` and queues the event when the state really changes.
  void change_state_locked(MeshState next, const std::string& error = "") {
    const MeshState prev = state.exchange(next);
    if (prev != next) {
      outbox.emplace_back(next, prev, address_locked(), error);
      ++queued_events;
    }
  }

  // Without the mutex: delivers queued events unless another thread is already doing so. A
  // caller on another thread then waits until the events queued so far have left, so a change
  // is announced before up()/down() returns (rooms relies on RAISING preceding RoomEntered); the
  // wait is bounded, so a subscriber that itself waits for that caller cannot deadlock it. The
  // delivering thread itself (a subscriber calling up()/down()) returns at once and its events
  // follow the one being delivered.
  void deliver() {
    std::unique_lock lock(mutex);
    if (delivering) {
      if (deliverer != std::this_thread::get_id()) {
        const std::uint64_t mine = queued_events;
        delivered.wait_for(lock, DELIVERY_WAIT, [&] { return delivered_events >= mine || !delivering; });
        if (delivered_events < mine && !delivering) {
          lock.unlock();
          deliver();  // the deliverer stopped early (its error handler threw): take over
        }
      }
      return;
    }
    delivering = true;
    deliverer = std::this_thread::get_id();
    while (!outbox.empty()) {
      const MeshChanged event = outbox.front();
      outbox.pop_front();
      lock.unlock();
      try {
        bus->emit(event);
      } catch (...) {
        lock.lock();
        ++delivered_events;
        delivering = false;  // the bus's own error handler threw: the next change goes on
        delivered.notify_all();
        throw;
      }
      lock.lock();
      ++delivered_events;
      delivered.notify_all();
    }
    delivering = false;
    delivered.notify_all();
  }

  void raise(const Grant& raise_grant, std::uint64_t raise_generation) {
    {
      std::unique_lock lock(mutex);
      edge_free.wait(lock, [&] { return !edge_busy || raise_generation != generation; });
      if (raise_generation != generation) {
        return;  // superseded before it began: launch nothing
      }
      edge_busy = true;
    }
    std::string failure;
    bool ok = false;
    try {
      edge->start(raise_grant.community, raise_grant.key, raise_grant.ip, raise_grant.supernode);
      ok = true;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "n2n edge не запустился.";
    }
    bool stale = false;
    {
      const std::lock_guard lock(mutex);
      stale = raise_generation != generation;
      if (!stale) {
        change_state_locked(ok ? MeshState::UP : MeshState::FAILED, failure);
        edge_busy = false;
      }
    }
    if (stale) {
      // The up() or down() that made this raise stale left its child to it; still holding the
      // edge, nobody newer can have launched one.
      edge->stop();
      const std::lock_guard lock(mutex);
      edge_busy = false;
    }
    edge_free.notify_all();
    deliver();
  }

  void raise_finished() {
    {
      const std::lock_guard lock(mutex);
      --raises_running;
    }
    settled.notify_all();
  }
};

Mesh::Mesh(std::shared_ptr<EventBus> bus, std::shared_ptr<EdgeControl> edge)
    : core_(std::make_shared<Core>(std::move(bus), edge ? std::move(edge) : make_edge_manager())) {}

MeshState Mesh::state() const {
  return core_->state.load();
}

bool Mesh::up_now() const {
  return state() == MeshState::UP;
}

std::string Mesh::address() const {
  const std::lock_guard lock(core_->mutex);
  return core_->address_locked();
}

std::string Mesh::iface() const {
  return core_->edge->iface();
}

std::vector<PeerInfo> Mesh::peers() const {
  if (!up_now()) {
    return {};
  }
  return core_->edge->peers();
}

const std::shared_ptr<EdgeControl>& Mesh::edge() const {
  return core_->edge;
}

bool Mesh::up(const Grant& grant) {
  auto core = core_;
  if (!grant.valid()) {
    {
      const std::lock_guard lock(core->mutex);
      const MeshState current = core->state.load();
      core->outbox.emplace_back(current, current, core->address_locked(), INCOMPLETE_GRANT);
      ++core->queued_events;
    }
    core->deliver();
    return false;
  }
  std::uint64_t raise_generation = 0;
  {
    const std::lock_guard lock(core->mutex);
    raise_generation = ++core->generation;
    core->grant = grant;
    core->change_state_locked(MeshState::RAISING);
  }
  core->edge_free.notify_all();  // raises still waiting for the edge are stale now
  core->deliver();
  {
    const std::lock_guard lock(core->mutex);
    ++core->raises_running;
  }
  std::thread([core, grant, raise_generation] {
    set_thread_name("orvane-mesh");
    core->raise(grant, raise_generation);
    core->raise_finished();
  }).detach();
  return true;
}

void Mesh::down() {
  auto core = core_;
  std::uint64_t down_generation = 0;
  bool stop_here = false;
  {
    const std::lock_guard lock(core->mutex);
    down_generation = ++core->generation;
    core->grant.reset();
    stop_here = !core->edge_busy;
    if (stop_here) {
      core->edge_busy = true;
    } else {
      // A raise in flight is stale from now on and stops its own child when its start ends.
      core->change_state_locked(MeshState::DOWN);
    }
  }
  core->edge_free.notify_all();
  if (stop_here) {
    core->edge->stop();
    {
      const std::lock_guard lock(core->mutex);
      core->edge_busy = false;
      if (down_generation == core->generation) {
        core->change_state_locked(MeshState::DOWN);
      }  // else a newer up() during the stop owns the state from now on
    }
    core->edge_free.notify_all();
  }
  core->deliver();
}

bool Mesh::wait_settled(std::chrono::milliseconds limit) {
  std::unique_lock lock(core_->mutex);
  return core_->settled.wait_for(lock, limit, [&] { return core_->raises_running == 0; });
}

}  // namespace orvane
