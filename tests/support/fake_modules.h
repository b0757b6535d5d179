/*
 * Two thread-safe test doubles for what a module sees: FakeLink stands in for the server
 * connection, recording each frame it accepts and reporting a uid the test sets, and FakeRoomView
 * reports whichever room the test last set. Each guards its state with its own mutex, so a test
 * thread and module threads can use them together.
 */
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/modules/module_services.h"
#include "client/modules/protocol.h"

namespace orvane::testing {

// The server connection as a module sees it: records what is sent, answers as told.
class FakeLink final : public ServerLink {
 public:
  // A frame is kept only while connected, and the return value tells the caller whether it went
  // out; after set_connected(false) frames are dropped and send reports false.
  bool send(const protocol::OutFrame& frame) override {
    const std::lock_guard lock(mutex_);
    if (connected_) {
      sent_.push_back(frame);
    }
    return connected_;
  }
  [[nodiscard]] std::optional<std::string> uid() const override {
    const std::lock_guard lock(mutex_);
    return uid_;
  }
  void set_connected(bool connected) {
    const std::lock_guard lock(mutex_);
    connected_ = connected;
  }
  void set_uid(std::optional<std::string> uid) {
    const std::lock_guard lock(mutex_);
    uid_ = std::move(uid);
  }
  // Returns a copy, so a test can inspect it while modules keep sending.
  [[nodiscard]] std::vector<protocol::OutFrame> sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  bool connected_ = true;
  // The link starts connected and signed in as "u-me"; set_uid(std::nullopt) makes it look signed
  // out.
  std::optional<std::string> uid_ = "u-me";
  std::vector<protocol::OutFrame> sent_;
};

// The current room as the rooms module would report it.
class FakeRoomView final : public RoomView {
 public:
  [[nodiscard]] std::optional<std::string> room_id() const override {
    const std::lock_guard lock(mutex_);
    return room_;
  }
  void set(std::optional<std::string> room) {
    const std::lock_guard lock(mutex_);
    room_ = std::move(room);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> room_;
};

}  // namespace orvane::testing
