/*
 * Exercises UiModel, a store of typed fields that calls per-field watchers. Each set call applies
 * a whole batch of values. It then calls the watchers of every field whose value changed, in batch
 * order and then in subscription order. The tests pin the starting values, equality-based change
 * detection, storing before notifying, set calls nested inside a watcher, reporting of a throwing
 * watcher, kind checks on values and concurrent setters. They also cover the derived is_owner and
 * code_mode answers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ui/model/ui_model.h"

namespace orvane::ui {
namespace {

// Builds a fresh two-record member list, one record with a ping and one without, so separately
// built lists can be compared by value.
Members two_members() {
  return {{"u1", "100.64.0.1/16", 12}, {"u2", "100.64.0.2/16", std::nullopt}};
}

TEST(UiModel, StartsWithTheDocumentedValues) {
  UiModel model;
  // These are the starting values; code_mode reads "join" because no room, code, entering or
  // update flag is set, the same as the first row of the code_mode table below.
  EXPECT_EQ(model.text(Field::conn_state), "disconnected");
  for (Field f : {Field::uid, Field::real_ip, Field::in_room_id, Field::join_code, Field::overlay_ip,
                  Field::owner_uid}) {
    // The streamed field name labels which field failed.
    EXPECT_EQ(model.text(f), "") << field_name(f);
  }
  for (Field f : {Field::entering, Field::mesh_live, Field::update_ready, Field::error}) {
    EXPECT_FALSE(model.flag(f)) << field_name(f);
  }
  EXPECT_EQ(model.my_rtt_ms(), std::nullopt);
  EXPECT_TRUE(model.members().empty());
  EXPECT_FALSE(model.is_owner());
  EXPECT_EQ(model.code_mode(), "join");
}

TEST(UiModel, EqualValuesCallNoWatcherAndChangedOnesCallEachOnce) {
  UiModel model;
  std::vector<std::string> calls;
  model.on(Field::uid, [&](const Value& v) { calls.push_back("uid=" + std::get<std::string>(v)); });
  model.on(Field::members, [&](const Value& v) {
    calls.push_back("members=" + std::to_string(std::get<Members>(v).size()));
  });
  // Setting each field to the value it already has is no change, so no watcher fires.
  model.set({{Field::uid, ""}, {Field::members, Members{}}});
  EXPECT_TRUE(calls.empty());

  model.set({{Field::uid, "me"}, {Field::members, two_members()}});
  model.set({{Field::uid, "me"}, {Field::members, two_members()}});  // same presence again
  // The repeated batch of equal values adds nothing, so there is exactly one call per changed
  // field.
  EXPECT_EQ(calls, (std::vector<std::string>{"uid=me", "members=2"}));

  Members changed = two_members();
  changed[1].ping = 30;  // one record differs: the list differs
  model.set({{Field::members, changed}});
  EXPECT_EQ(calls.back(), "members=2");
  // Only the members watcher fired for the third set: two earlier calls plus this one.
  EXPECT_EQ(calls.size(), 3u);
}

TEST(UiModel, AllFieldsOfOneUpdateAreStoredBeforeTheFirstWatcher) {
  UiModel model;
  Members seen_members;
  std::string seen_owner;
  // This watcher belongs to the first field of the batch but reads fields listed after it, so set
  // must store every value before calling any watcher.
  model.on(Field::in_room_id, [&](const Value&) {
    seen_members = model.members();
    seen_owner = model.text(Field::owner_uid);
  });
  model.set({{Field::in_room_id, "r1"}, {Field::members, two_members()}, {Field::owner_uid, "u1"}});
  EXPECT_EQ(seen_members, two_members());
  EXPECT_EQ(seen_owner, "u1");
}

TEST(UiModel, WatchersRunInUpdateOrderThenSubscriptionOrder) {
  UiModel model;
  std::vector<std::string> calls;
  model.on(Field::error, [&](const Value&) { calls.push_back("error#1"); });
  model.on(Field::entering, [&](const Value&) { calls.push_back("entering#1"); });
  model.on(Field::error, [&](const Value&) { calls.push_back("error#2"); });
  model.set({{Field::error, true}, {Field::entering, true}});
  // error comes first in the batch and has two watchers, so both run in subscription order before
  // the one watcher of entering.
  EXPECT_EQ(calls, (std::vector<std::string>{"error#1", "error#2", "entering#1"}));
}

TEST(UiModel, NestedSetRunsItsWatchersFirstAndLaterFieldsSeeTheNewestValue) {
  UiModel model;
  std::vector<std::string> calls;
  // The first field's watcher changes the second field of the same update.
  model.on(Field::in_room_id, [&](const Value&) {
    calls.push_back("room");
    // The nested set finishes, its watchers included, before the outer batch moves on to
    // join_code.
    model.set({{Field::join_code, "NESTED"}, {Field::mesh_live, true}});
    calls.push_back("room-after-nested");
  });
  model.on(Field::mesh_live,
           [&](const Value& v) { calls.push_back(std::string("live=") + (std::get<bool>(v) ? "1" : "0")); });
  std::vector<std::string> codes;
  model.on(Field::join_code, [&](const Value& v) { codes.push_back(std::get<std::string>(v)); });
  model.on(Field::join_code, [&](const Value& v) { codes.push_back(std::get<std::string>(v)); });

  model.set({{Field::in_room_id, "r1"}, {Field::join_code, "OUTER"}});
  // live=1 falls between room and room-after-nested because the nested set calls its watchers
  // synchronously; mesh_live is not in the outer batch, so it fires only once.
  EXPECT_EQ(calls, (std::vector<std::string>{"room", "live=1", "room-after-nested"}));
  // Nested update: both watchers with "NESTED"; then the outer turn of join_code reads the
  // value at that moment, again "NESTED", and all watchers of the field get the same value.
  EXPECT_EQ(codes, (std::vector<std::string>{"NESTED", "NESTED", "NESTED", "NESTED"}));
  EXPECT_EQ(model.text(Field::join_code), "NESTED");
}

TEST(UiModel, ThrowingWatcherIsReportedAndTheOthersStillRun) {
  UiModel model;
  std::vector<std::string> calls;
  model.on(Field::uid, [&](const Value&) {
    calls.push_back("uid#1");
    throw std::runtime_error("boom");
  });
  model.on(Field::uid, [&](const Value&) { calls.push_back("uid#2"); });
  model.on(Field::real_ip, [&](const Value&) { calls.push_back("real_ip"); });

  ::testing::internal::CaptureStdout();
  // The first uid watcher throws; stdout is captured to check the single line that set prints for
  // it.
  model.set({{Field::uid, "me"}, {Field::real_ip, "203.0.113.5"}});
  const std::string out = ::testing::internal::GetCapturedStdout();

  // uid#2 and real_ip still run after uid#1 throws, so one failing watcher does not stop the
  // batch.
  EXPECT_EQ(calls, (std::vector<std::string>{"uid#1", "uid#2", "real_ip"}));
  // The printed line names the field, the exception type and the message; its exact text is fixed
  // here.
  EXPECT_EQ(out, "[model] подписчик (uid) упал: std::runtime_error: boom\n");
  EXPECT_EQ(model.text(Field::uid), "me");  // the update stays applied
}

TEST(UiModel, ValueOfTheWrongKindIsRefusedWithoutChangingAnything) {
  UiModel model;
  // entering takes a bool, so a string makes set throw, and the valid uid entry earlier in the
  // same batch is not stored either.
  EXPECT_THROW(model.set({{Field::uid, "me"}, {Field::entering, "yes"}}), std::invalid_argument);
  EXPECT_EQ(model.text(Field::uid), "");
  EXPECT_THROW(model.set({{Field::members, true}}), std::invalid_argument);
  // Reading a text field as a flag throws instead of converting the value.
  EXPECT_THROW((void)model.flag(Field::uid), std::invalid_argument);
}

TEST(UiModel, IntegerGoesToTheRoundTripField) {
  UiModel model;
  model.set({{Field::my_rtt_ms, 42}});
  EXPECT_EQ(model.my_rtt_ms(), 42);
  // An empty optional sets the round-trip time back to none.
  model.set({{Field::my_rtt_ms, std::optional<int>()}});
  EXPECT_EQ(model.my_rtt_ms(), std::nullopt);
}

TEST(UiModel, ConcurrentUpdatesKeepEveryWatcherCallAndTheLastValue) {
  UiModel model;
  std::atomic<int> rtt_calls{0};
  std::atomic<int> ip_calls{0};
  model.on(Field::my_rtt_ms, [&](const Value&) { ++rtt_calls; });
  model.on(Field::real_ip, [&](const Value&) { ++ip_calls; });
  constexpr int N = 500;
  std::thread a([&] {
    for (int i = 1; i <= N; ++i) {
      // Thread a sets 1..N, so each value differs from the one before and every set fires the rtt
      // watcher; the last value stored is N.
      model.set({{Field::my_rtt_ms, i}});
    }
  });
  std::thread b([&] {
    for (int i = 1; i <= N; ++i) {
      // i % 2 alternates the address between two values, so every step is a change; entering also
      // flips on every step.
      model.set({{Field::real_ip, "10.0.0." + std::to_string(i % 2)}, {Field::entering, i % 2 == 0}});
      (void)model.code_mode();
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(rtt_calls.load(), N);  // every value differs from the one before
  EXPECT_EQ(ip_calls.load(), N);
  EXPECT_EQ(model.my_rtt_ms(), N);
  // The last i is N = 500, and 500 % 2 is 0, so the final address ends in .0.
  EXPECT_EQ(model.text(Field::real_ip), "10.0.0.0");
}

TEST(UiModel, IsOwnerNeedsAKnownUidEqualToTheOwner) {
  struct Case {
    const char* uid;
    const char* owner;
    bool expected;
  };
  const Case cases[] = {
      {"", "", false}, {"", "u1", false}, {"u1", "", false}, {"u1", "u2", false}, {"u1", "u1", true}};
  for (const auto& c : cases) {
    UiModel model;
    model.set({{Field::uid, c.uid}, {Field::owner_uid, c.owner}});
    EXPECT_EQ(model.is_owner(), c.expected) << c.uid << " / " << c.owner;
  }
}

TEST(UiModel, CodeModeFollowsRoomCodeEnteringAndUpdate) {
  struct Case {
    const char* room;
    const char* code;
    bool entering;
    bool update;
    const char* expected;
  };
  // In both rows with entering set the answer is busy; update_ready without a room gives update,
  // while a room with a code gives copy even with update_ready set; a room without a code gives
  // idle.
  const Case cases[] = {
      {"", "", false, false, "join"},  {"", "", false, true, "update"},
      {"", "", true, true, "busy"},    {"r", "ABCDEF", false, true, "copy"},
      {"r", "", false, false, "idle"}, {"r", "ABCDEF", true, false, "busy"},
  };
  for (const auto& c : cases) {
    UiModel model;
    model.set({{Field::in_room_id, c.room},
               {Field::join_code, c.code},
               {Field::entering, c.entering},
               {Field::update_ready, c.update}});
    EXPECT_EQ(model.code_mode(), c.expected)
        << c.room << "|" << c.code << "|" << c.entering << "|" << c.update;
  }
}

}  // namespace
}  // namespace orvane::ui
