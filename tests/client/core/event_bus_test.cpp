/*
 * Pins down EventBus behaviour. Subscribers are matched on the exact emitted type, and on returns
 * an id that off removes. A throwing subscriber is isolated: it is printed to stdout when there is
 * no handler, or passed to the handler once. Subscriptions added or removed mid-delivery only
 * affect later emits, and nested emits run at once. The bus also copes with several threads, and
 * the closing concepts check that non-Event types are rejected at compile time.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "client/core/event_bus.h"
#include "client/core/events.h"
#include "client/modules/module_events.h"

namespace orvane {
namespace {

// Has no subscriber of its own; that the Event subscriber also misses it shows dispatch ignores
// base classes.
struct Derived final : Event {};

// No subscriber of the type: nothing is called, nothing is reported, nothing is thrown, and the
// bus goes on delivering other types.
TEST(EventBus, EmitWithoutSubscribersReturns) {
  int handler_calls = 0;
  // The handler must stay uncalled: nothing threw, because nothing was subscribed to Error.
  EventBus bus([&](std::type_index, std::exception_ptr) { ++handler_calls; });
  int other_calls = 0;
  bus.on<MeshChanged>([&](const MeshChanged&) { ++other_calls; });
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(bus.emit(Error("x")));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(other_calls, 0);
  EXPECT_EQ(handler_calls, 0);
  bus.emit(MeshChanged(MeshState::UP, MeshState::RAISING));
  EXPECT_EQ(other_calls, 1);
}

TEST(EventBus, DispatchIsOnTheExactType) {
  EventBus bus;
  int base_calls = 0, mesh_calls = 0, error_calls = 0;
  // This subscriber fires only for an event emitted as Event itself, not for any derived event.
  bus.on<Event>([&](const Event&) { ++base_calls; });
  bus.on<MeshChanged>([&](const MeshChanged&) { ++mesh_calls; });
  bus.on<Error>([&](const Error&) { ++error_calls; });

  bus.emit(MeshChanged(MeshState::UP, MeshState::RAISING, "100.64.0.2"));
  bus.emit(Error("stop"));
  bus.emit(ModuleSkipped("rooms", {"lobby"}));
  bus.emit(Presence("r1"));
  bus.emit(Derived{});
  EXPECT_EQ(base_calls, 0);
  EXPECT_EQ(mesh_calls, 1);
  EXPECT_EQ(error_calls, 1);

  bus.emit(Event{});
  EXPECT_EQ(base_calls, 1);
}

TEST(EventBus, DeliversTheFieldsInOrder) {
  EventBus bus;
  std::vector<std::string> seen;
  bus.on<MeshChanged>([&](const MeshChanged& e) {
    // The fields are captured as state, prev, address and error, matching the constructor order
    // used below.
    seen = {std::string(to_string(e.state)), std::string(to_string(e.prev)), e.address, e.error};
  });
  bus.emit(MeshChanged(MeshState::FAILED, MeshState::RAISING, "", "boom"));
  EXPECT_EQ(seen, (std::vector<std::string>{"failed", "raising", "", "boom"}));
}

// With the default bus, the thrown exception is caught and printed as one line naming the event
// type, the exception type and its message. The third subscriber still runs.
TEST(EventBus, ThrowingSubscriberIsIsolatedAndReportedOnStdout) {
  EventBus bus;
  std::vector<int> order;
  bus.on<Error>([&](const Error&) { order.push_back(1); });
  bus.on<Error>([&](const Error&) -> void { throw std::runtime_error("сломалось"); });
  bus.on<Error>([&](const Error&) { order.push_back(3); });

  ::testing::internal::CaptureStdout();
  bus.emit(Error("x"));
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(out, "[events] подписчик на «Error» упал: std::runtime_error: сломалось\n");
}

TEST(EventBus, ThrowingSubscriberGoesToTheHandlerOnce) {
  std::vector<std::type_index> types;
  std::vector<std::string> messages;
  // With a handler, nothing is printed. The handler receives the event's type_index and the
  // exception_ptr exactly once.
  EventBus bus([&](std::type_index type, std::exception_ptr error) {
    types.push_back(type);
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      messages.emplace_back(e.what());
    }
  });
  int after = 0;
  bus.on<Notice>([](const Notice&) -> void { throw std::logic_error("bad"); });
  bus.on<Notice>([&](const Notice&) { ++after; });

  ::testing::internal::CaptureStdout();
  bus.emit(Notice("hi"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(types.size(), 1U);
  EXPECT_EQ(types[0], std::type_index(typeid(Notice)));
  EXPECT_EQ(messages, std::vector<std::string>{"bad"});
  EXPECT_EQ(after, 1);
}

TEST(EventBus, ExceptionFromTheHandlerReachesTheEmitter) {
  // An exception thrown by the handler itself is not caught and leaves emit.
  EventBus bus([](std::type_index, std::exception_ptr) { throw std::runtime_error("handler"); });
  bus.on<Notice>([](const Notice&) -> void { throw std::runtime_error("subscriber"); });
  EXPECT_THROW(bus.emit(Notice("x")), std::runtime_error);
}

TEST(EventBus, DoubleSubscriptionAndOff) {
  EventBus bus;
  int calls = 0;
  auto cb = [&](const Rtt&) { ++calls; };
  const auto first = bus.on<Rtt>(cb);
  // The same callable subscribed twice counts as two subscriptions, and off removes only the one
  // whose id it is given.
  bus.on<Rtt>(cb);
  bus.emit(Rtt(5));
  EXPECT_EQ(calls, 2);

  bus.off<Rtt>(first);
  bus.emit(Rtt(5));
  EXPECT_EQ(calls, 3);

  // A repeated off, an off under the wrong type and an unknown id are all silent no-ops.
  bus.off<Rtt>(first);      // already removed
  bus.off<Notice>(first);   // never subscribed to that type
  bus.off<Rtt>(987654321);  // unknown id
  bus.emit(Rtt(5));
  EXPECT_EQ(calls, 4);
}

TEST(EventBus, SubscriberAddedDuringDeliveryGetsOnlyTheNextEvent) {
  EventBus bus;
  std::vector<int> late;
  bool added = false;
  // The late subscriber misses the emit that added it and first hears Rtt(2).
  bus.on<Rtt>([&](const Rtt&) {
    if (!added) {
      added = true;
      bus.on<Rtt>([&](const Rtt& e) { late.push_back(e.ms); });
    }
  });
  bus.emit(Rtt(1));
  EXPECT_TRUE(late.empty());
  bus.emit(Rtt(2));
  EXPECT_EQ(late, std::vector<int>{2});
}

TEST(EventBus, SubscriberRemovedDuringDeliveryStillGetsThatEvent) {
  EventBus bus;
  int second_calls = 0;
  EventBus::SubscriptionId second = 0;
  // The second subscriber is removed during the first emit but still receives that emit, then
  // nothing after.
  bus.on<Rtt>([&](const Rtt&) { bus.off<Rtt>(second); });
  second = bus.on<Rtt>([&](const Rtt&) { ++second_calls; });
  bus.emit(Rtt(1));
  EXPECT_EQ(second_calls, 1);
  bus.emit(Rtt(1));
  EXPECT_EQ(second_calls, 1);
}

// What a callback captured is destroyed outside the bus's lock: its destructor may use the bus.
TEST(EventBus, ACallbacksCaptureMayUseTheBusWhenOffDestroysIt) {
  EventBus bus;
  struct UsesTheBusWhenGone {
    EventBus* bus;
    // The destructor emits through the bus, so the bus lock must not be held when the bus drops
    // the last reference to the capture.
    ~UsesTheBusWhenGone() {
      if (bus != nullptr) {
        bus->emit(Notice("gone"));
      }
    }
  };
  int notices = 0;
  bus.on<Notice>([&](const Notice&) { ++notices; });
  auto capture = std::make_shared<UsesTheBusWhenGone>(&bus);
  const auto id = bus.on<Rtt>([capture](const Rtt&) {});
  // Now the lambda stored in the bus owns the capture alone, so the off below destroys it.
  capture.reset();  // the bus holds the last reference now
  bus.off<Rtt>(id);
  EXPECT_EQ(notices, 1);
}

TEST(EventBus, NestedEmitIsDeliveredBeforeTheOuterGoesOn) {
  EventBus bus;
  std::vector<std::string> trace;
  bus.on<Notice>([&](const Notice& n) {
    trace.push_back("outer-1:" + n.text);
    // This inner emit is fully delivered before the second outer subscriber runs.
    bus.emit(Rtt(7));
  });
  bus.on<Notice>([&](const Notice& n) { trace.push_back("outer-2:" + n.text); });
  bus.on<Rtt>([&](const Rtt& r) { trace.push_back("inner:" + std::to_string(r.ms)); });
  bus.emit(Notice("a"));
  EXPECT_EQ(trace, (std::vector<std::string>{"outer-1:a", "inner:7", "outer-2:a"}));
}

TEST(EventBus, ConcurrentSubscribeEmitAndOff) {
  EventBus bus;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const auto id = bus.on<Rtt>([&](const Rtt&) { calls.fetch_add(1); });
        bus.emit(Rtt(i));
        bus.off<Rtt>(id);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Each emit sees at least its own thread's subscription.
  EXPECT_GE(calls.load(), 800);
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {
// Subscribing to or emitting something that is not an event does not compile.
template <class T>
concept Subscribable = requires(EventBus& bus) {
  // The requirement fails for non-Event types, so the static_asserts below check that on and emit
  // are constrained.
  bus.on<T>([](const T&) {});
};
template <class T>
concept Emittable = requires(EventBus& bus, const T& value) {
  bus.emit(value);
};
static_assert(Subscribable<Rtt> && Subscribable<Event>);
// Neither a built-in type nor a library class can be subscribed.
static_assert(!Subscribable<int> && !Subscribable<std::string>);
static_assert(Emittable<Notice> && !Emittable<std::string>);
}  // namespace
}  // namespace orvane
