#pragma once

namespace orvane {

// Anything the registry can hold: the mesh and every module instance.
class Service {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  virtual ~Service() = default;
};

}  // namespace orvane
