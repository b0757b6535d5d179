/*
 * Stores the interface state as a fixed vector of variant values, one per Field, guarded by a
 * single mutex. Writes go through set, which checks every value's kind first, stores all changes
 * under the lock, and then calls each changed field's watchers outside it. Readers take the lock
 * for each call; typed readers throw when a field holds another kind. is_owner and code_mode read
 * several fields under one lock, so they see one consistent state.
 */
#include "ui/model/ui_model.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "client/core/type_name.h"
#include "ui/model/decisions.h"

namespace orvane::ui {

namespace {

// Must follow the Field declaration order, because field_name indexes this array by the enum's
// numeric value.
constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES = {
    "conn_state", "uid",       "real_ip",   "my_rtt_ms",    "in_room_id", "join_code", "overlay_ip",
    "entering",   "owner_uid", "mesh_live", "update_ready", "error",      "members"};

std::size_t index_of(Field field) {
  return static_cast<std::size_t>(field);
}

// The alternative of Value each field holds.
std::size_t kind_of(Field field) {
  switch (field) {
    case Field::my_rtt_ms:
      return 1;
    case Field::entering:
    case Field::mesh_live:
    case Field::update_ready:
    case Field::error:
      return 2;
    case Field::members:
      return 3;
    default:
      return 0;
  }
}

// A throwing watcher is only reported on stdout; the remaining watchers and fields still run.
void report_watcher_failure(Field field, const std::exception_ptr& error) {
  const std::string line =
      "[model] подписчик (" + std::string(field_name(field)) + ") упал: " + describe_exception(error) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string_view field_name(Field field) {
  // The at() check throws std::out_of_range for a Field value outside the thirteen declared ones.
  return FIELD_NAMES.at(index_of(field));
}

// Fields not set here, such as uid or join_code, keep the variant's default, an empty string,
// which is already their kind 0.
UiModel::UiModel() : values_(FIELD_COUNT) {
  values_[index_of(Field::conn_state)] = std::string(CONN_DISCONNECTED);
  values_[index_of(Field::my_rtt_ms)] = std::optional<int>();
  for (Field f : {Field::entering, Field::mesh_live, Field::update_ready, Field::error}) {
    values_[index_of(f)] = false;
  }
  values_[index_of(Field::members)] = Members{};
}

void UiModel::set(std::initializer_list<Update> updates) {
  set(std::vector<Update>(updates));
}

void UiModel::set(const std::vector<Update>& updates) {
  // Every pair is checked before anything is stored, so one bad pair leaves the whole model
  // untouched.
  for (const auto& u : updates) {
    if (u.value.index() != kind_of(u.field)) {
      throw std::invalid_argument("поле " + std::string(field_name(u.field)) + ": значение другого типа");
    }
  }
  std::vector<Field> changed;
  std::vector<std::vector<Watcher>> to_call;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& u : updates) {
      Value& current = values_[index_of(u.field)];
      // An unchanged value triggers no watcher. If the same field appears twice, the later value
      // wins, and the field is listed once at its first change.
      if (current == u.value) {
        continue;
      }
      current = u.value;
      if (std::find(changed.begin(), changed.end(), u.field) == changed.end()) {
        changed.push_back(u.field);
      }
    }
    if (changed.empty()) {
      return;
    }
    for (Field f : changed) {
      auto found = watchers_.find(f);
      // Watcher lists are copied under the lock, so a watcher added during the calls below is not
      // run in this round.
      to_call.push_back(found == watchers_.end() ? std::vector<Watcher>{} : found->second);
    }
  }
  // Watchers run after the lock is released; a watcher may therefore call get or set without
  // deadlocking on the non-recursive mutex.
  for (std::size_t i = 0; i < changed.size(); ++i) {
    // The value is read again at each field's turn, so a watcher that set a later field makes that
    // field's watchers see the newer value.
    const Value value = get(changed[i]);
    for (const auto& watcher : to_call[i]) {
      try {
        watcher(value);
      } catch (...) {
        report_watcher_failure(changed[i], std::current_exception());
      }
    }
  }
}

void UiModel::on(Field field, Watcher watcher) {
  const std::lock_guard lock(mutex_);
  watchers_[field].push_back(std::move(watcher));
}

Value UiModel::get(Field field) const {
  const std::lock_guard lock(mutex_);
  return values_[index_of(field)];
}

template <class T>
T UiModel::read(Field field) const {
  const std::lock_guard lock(mutex_);
  // get_if yields null on a kind mismatch; for example, text(Field::entering) throws because
  // entering holds a bool.
  const T* value = std::get_if<T>(&values_[index_of(field)]);
  if (value == nullptr) {
    throw std::invalid_argument("поле " + std::string(field_name(field)) + " другого типа");
  }
  return *value;
}

std::string UiModel::text(Field field) const {
  return read<std::string>(field);
}
bool UiModel::flag(Field field) const {
  return read<bool>(field);
}
std::optional<int> UiModel::my_rtt_ms() const {
  return read<std::optional<int>>(Field::my_rtt_ms);
}
Members UiModel::members() const {
  return read<Members>(Field::members);
}

bool UiModel::is_owner() const {
  const std::lock_guard lock(mutex_);
  const auto& uid = std::get<std::string>(values_[index_of(Field::uid)]);
  // An empty own uid is never an owner, even when owner_uid is empty as well.
  return !uid.empty() && uid == std::get<std::string>(values_[index_of(Field::owner_uid)]);
}

std::string UiModel::code_mode() const {
  const std::lock_guard lock(mutex_);
  auto text_of = [&](Field f) { return std::get<std::string>(values_[index_of(f)]); };
  auto flag_of = [&](Field f) { return std::get<bool>(values_[index_of(f)]); };
  // All four inputs are read under the one lock, so code_field_mode never mixes values from two
  // updates.
  return std::string(code_field_mode(!text_of(Field::in_room_id).empty(), !text_of(Field::join_code).empty(),
                                     flag_of(Field::entering), flag_of(Field::update_ready)));
}

}  // namespace orvane::ui
