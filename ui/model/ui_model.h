#pragma once

// The state of the interface: what to show right now. Plain C++ (no Qt, no bus, no themes):
// fields, atomic updates and per-field watchers. `bind` is the one writer fed by the bus.

#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/modules/protocol.h"

namespace orvane::ui {

using protocol::Member;
using Members = std::vector<Member>;

// The model's fields, in declaration order.
enum class Field {
  conn_state,
  uid,
  real_ip,
  my_rtt_ms,
  in_room_id,
  join_code,
  overlay_ip,
  entering,
  owner_uid,
  mesh_live,
  update_ready,
  error,
  members,
};

inline constexpr std::size_t FIELD_COUNT = 13;

// "conn_state", "uid", ... as in the declaration.
std::string_view field_name(Field field);

// A field's value: text, optional whole milliseconds, flag or member list. Values compare by
// value (member lists element by element, in order).
using Value = std::variant<std::string, std::optional<int>, bool, Members>;

// One (field, new value) pair of an update. Texts, flags, optional integers and member lists
// convert implicitly, so `{Field::uid, "abc"}` and `{Field::entering, true}` read naturally.
struct Update {
  Update(Field field, std::string value) : field(field), value(std::move(value)) {}
  Update(Field field, const char* value) : field(field), value(std::string(value)) {}
  Update(Field field, bool value) : field(field), value(value) {}
  Update(Field field, int value) : field(field), value(std::optional<int>(value)) {}
  Update(Field field, std::optional<int> value) : field(field), value(value) {}
  Update(Field field, Members value) : field(field), value(std::move(value)) {}
  Field field;
  Value value;
};

class UiModel {
 public:
  using Watcher = std::function<void(const Value&)>;

  UiModel();
  UiModel(const UiModel&) = delete;
  UiModel& operator=(const UiModel&) = delete;

  // Applies all pairs as one atomic update: every changed field is stored before the first
  // watcher runs; then each changed field's watchers run, in update order, with the value read
  // when that field's turn came. A value of the wrong kind for its field throws
  // std::invalid_argument and changes nothing.
  void set(std::initializer_list<Update> updates);
  void set(const std::vector<Update>& updates);

  // Appends a watcher to the field's list; never removed.
  void on(Field field, Watcher watcher);

  [[nodiscard]] Value get(Field field) const;
  [[nodiscard]] std::string text(Field field) const;  // a text field
  [[nodiscard]] bool flag(Field field) const;         // a flag field
  [[nodiscard]] std::optional<int> my_rtt_ms() const;
  [[nodiscard]] Members members() const;

  // True when the own uid is known and names the room's owner.
  [[nodiscard]] bool is_owner() const;
  // code_field_mode(in a room, has a code, entering, update ready).
  [[nodiscard]] std::string code_mode() const;

 private:
  template <class T>
  T read(Field field) const;

  mutable std::mutex mutex_;
  std::vector<Value> values_;
  std::map<Field, std::vector<Watcher>> watchers_;
};

}  // namespace orvane::ui
