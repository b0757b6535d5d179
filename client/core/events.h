#pragma once

#include <string>
#include <utility>
#include <vector>

#include "client/core/event_bus.h"
#include "client/core/grant.h"

namespace orvane {

// The mesh moved from `prev` to `state`; `address` is set only for UP, `error` for FAILED and
// for a refused grant (then state == prev).
struct MeshChanged final : Event {
  MeshChanged(MeshState state, MeshState prev, std::string address = "", std::string error = "")
      : state(state), prev(prev), address(std::move(address)), error(std::move(error)) {}
  const MeshState state;
  const MeshState prev;
  const std::string address;
  const std::string error;
};

// A trouble worth telling a person: short machine `code`, Russian `detail`.
struct Error final : Event {
  explicit Error(std::string code, std::string detail = "")
      : code(std::move(code)), detail(std::move(detail)) {}
  const std::string code;
  const std::string detail;
};

// Module `name` was not brought up: the services in `missing` are not provided.
struct ModuleSkipped final : Event {
  explicit ModuleSkipped(std::string name, std::vector<std::string> missing = {})
      : name(std::move(name)), missing(std::move(missing)) {}
  const std::string name;
  const std::vector<std::string> missing;
};

}  // namespace orvane
