#include "client/mesh/mesh.h"

#include <atomic>
#include <cstdint>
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

struct Mesh::Core {
  Core(std::shared_ptr<EventBus> bus, std::shared_ptr<EdgeControl> edge)
      : bus(std::move(bus)), edge(std::move(edge)) {}

  const std::shared_ptr<EventBus> bus;
  const std::shared_ptr<EdgeControl> edge;

  // State, grant and generation. Never held while the edge is called or an event is emitted.
  mutable std::mutex mutex;
  std::atomic<MeshState> state{MeshState::DOWN};
  std::optional<Grant> grant;
  std::uint64_t generation = 0;

  // Serialises every call of edge start/stop, so a down() cannot slip between a raise's
  // generation check and its launch.
  std::mutex edge_mutex;
  // Held from a state change through its event, so events leave in the order of the changes.
  // Recursive: a subscriber may call up()/down() from inside the delivery.
  std::recursive_mutex emit_mutex;

  [[nodiscard]] std::string address_locked() const {
    return (grant && state.load() == MeshState::UP) ? grant->address() : std::string{};
  }

  // Moves to `next` unless `only_for_generation` is given and no longer current.
  void change_state(MeshState next, const std::string& error,
                    std::optional<std::uint64_t> only_for_generation) {
    const std::lock_guard order(emit_mutex);
    MeshState prev{};
    std::string address;
    {
      const std::lock_guard lock(mutex);
      if (only_for_generation && *only_for_generation != generation) {
        return;
      }
      prev = state.load();
      state.store(next);
      address = address_locked();
    }
    if (prev != next) {
      bus->emit(MeshChanged(next, prev, address, error));
    }
  }

  void raise(const Grant& raise_grant, std::uint64_t raise_generation) {
    std::string failure;
    bool ok = false;
    {
      const std::lock_guard serial(edge_mutex);
      {
        const std::lock_guard lock(mutex);
        if (raise_generation != generation) {
          return;  // superseded before it began: launch nothing
        }
      }
      try {
        edge->start(raise_grant.community, raise_grant.key, raise_grant.ip, raise_grant.supernode);
        ok = true;
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "n2n edge не запустился.";
      }
    }
    // A stale result changes nothing: the down() or up() that made it stale stops this edge.
    change_state(ok ? MeshState::UP : MeshState::FAILED, failure, raise_generation);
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
    const std::lock_guard order(core->emit_mutex);
    MeshState current{};
    std::string address;
    {
      const std::lock_guard lock(core->mutex);
      current = core->state.load();
      address = core->address_locked();
    }
    core->bus->emit(MeshChanged(current, current, address, INCOMPLETE_GRANT));
    return false;
  }
  std::uint64_t raise_generation = 0;
  {
    const std::lock_guard order(core->emit_mutex);  // keeps RAISING ahead of any later change
    {
      const std::lock_guard lock(core->mutex);
      raise_generation = ++core->generation;
      core->grant = grant;
    }
    core->change_state(MeshState::RAISING, "", raise_generation);
  }
  std::thread([core, grant, raise_generation] {
    set_thread_name("orvane-mesh");
    core->raise(grant, raise_generation);
  }).detach();
  return true;
}

void Mesh::down() {
  auto core = core_;
  std::uint64_t down_generation = 0;
  {
    const std::lock_guard lock(core->mutex);
    down_generation = ++core->generation;
    core->grant.reset();
  }
  {
    const std::lock_guard serial(core->edge_mutex);
    core->edge->stop();
  }
  // A newer up() during the stop owns the state from now on.
  core->change_state(MeshState::DOWN, "", down_generation);
}

}  // namespace orvane
