#pragma once

// Rooms kept in the database so that a restart loses none: `RoomStore` reads and writes them,
// `RoomJournal` writes what the RoomBook changed after each operation. The rooms in memory stay
// the truth: when the database refuses a write, the changed rooms are kept aside and written
// again later, and the rooms go on working meanwhile.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/database.h"
#include "server/room_book.h"

namespace orvane::server {

class RoomStore {
 public:
  // Creates the tables when missing; throws StoreError.
  explicit RoomStore(Database& db);

  [[nodiscard]] std::vector<SavedRoom> load();
  // One transaction: each id is written as `book` holds it now, or deleted when it holds no
  // such room. With `everything`, the stored rooms are first dropped and `ids` must name every
  // live room.
  void write(const std::vector<std::string>& ids, const RoomBook& book, bool everything = false);

 private:
  Database& db_;
};

class RoomJournal {
 public:
  using Log = std::function<void(const std::string&)>;
  static constexpr auto RETRY = std::chrono::seconds(1);
  // More rooms waiting than this and the next write rewrites every room instead.
  static constexpr std::size_t MAX_PENDING = 20000;

  RoomJournal(RoomBook& book, RoomStore& store, Log log);

  // Writes what changed; on a database failure keeps it for the next call at `next_retry`.
  void flush(Clock::time_point now);
  // The next flush rewrites every room (after a restore that skipped some, say).
  void rewrite_all() { everything_ = true; }
  [[nodiscard]] std::optional<Clock::time_point> next_retry() const { return retry_at_; }
  [[nodiscard]] std::size_t pending() const { return pending_.size(); }

 private:
  RoomBook& book_;
  RoomStore& store_;
  Log log_;
  std::unordered_set<std::string> pending_;
  bool everything_ = false;
  std::optional<Clock::time_point> retry_at_;
};

}  // namespace orvane::server
