/*
 * Tests module assembly: a Registry of named services, discover to filter a requested list, load
 * to run setups in order and skip modules whose requirements are absent, and App start and stop.
 * In the fixture's table, lobby needs nothing, rooms needs lobby and mesh, and quality needs
 * lobby, rooms and mesh. The core supplies mesh, so a missing lobby cascades to both later
 * modules. Journal modules append to one shared log, which lets a test compare the order of start
 * and stop calls.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "client/app/app.h"
#include "client/core/events.h"
#include "client/core/registry.h"
#include "tests/support/event_recorder.h"
#include "tests/support/fake_edge.h"
#include "tests/support/manual_scheduler.h"

namespace orvane {
namespace {

using testing::EventRecorder;

// A module that records its life in a shared journal.
class Journal : public Module {
 public:
  // The log is held by reference and belongs to the fixture, so it must outlive every Journal
  // built from it.
  Journal(std::string name, std::vector<std::string>& log, bool throw_on_stop = false)
      : name_(std::move(name)), log_(log), throw_on_stop_(throw_on_stop) {}
  void start() override { log_.push_back("start " + name_); }
  void stop() override {
    log_.push_back("stop " + name_);
    // The stop is logged before the throw, so the log still shows the attempt when the test checks
    // that App::stop carries on.
    if (throw_on_stop_) {
      throw std::runtime_error("не остановился");
    }
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  bool throw_on_stop_;
};
// Separate final types let module_as<Lobby> find a module by type, and they give the stop error
// its "Rooms" prefix.
class Lobby final : public Journal {
  using Journal::Journal;
};
class Rooms final : public Journal {
  using Journal::Journal;
};

struct TableFixture : ::testing::Test {
  std::vector<std::string> log;
  bool rooms_throws_on_stop = false;
  std::vector<std::string> setups;

  // Each entry gives a name, its required names and a setup. The setups capture this, so their
  // call order lands in setups.
  ModuleTable table() {
    return {
        {"lobby",
         {},
         [this](ModuleContext&) {
           setups.push_back("lobby");
           return std::make_shared<Lobby>("lobby", log);
         }},
        {"rooms",
         {"lobby", "mesh"},
         [this](ModuleContext& ctx) {
           setups.push_back("rooms");
           (void)ctx.require("lobby");  // modules take their requirements in setup
           return std::make_shared<Rooms>("rooms", log, rooms_throws_on_stop);
         }},
        {"quality",
         {"lobby", "rooms", "mesh"},
         [this](ModuleContext&) {
           setups.push_back("quality");
           return std::make_shared<Journal>("quality", log);
         }},
    };
  }

  AppConfig config() {
    AppConfig c;
    c.edge = std::make_shared<testing::FakeEdge>();
    c.scheduler = std::make_shared<testing::ManualScheduler>();
    return c;
  }
  // This is the default module list and also the expected order of loading and starting.
  const std::vector<std::string> builtin{"lobby", "rooms", "quality"};
};

// Providing an existing name replaces it, get returns null for an unknown name, and names come
// back sorted, not in insertion order. require throws the same message for an unknown name and for
// one provided as nullptr.
TEST(Registry, ProvideGetRequireNames) {
  Registry r;
  auto a = std::make_shared<Service>();
  auto b = std::make_shared<Service>();
  r.provide("zeta", a);
  r.provide("alpha", b);
  r.provide("zeta", b);  // replaces
  EXPECT_EQ(r.get("zeta"), b);
  EXPECT_EQ(r.get("nope"), nullptr);
  EXPECT_TRUE(r.contains("alpha"));
  EXPECT_FALSE(r.contains("nope"));
  EXPECT_EQ(r.names(), (std::vector<std::string>{"alpha", "zeta"}));
  r.provide("empty", nullptr);
  for (const char* name : {"nope", "empty"}) {
    try {
      (void)r.require(name);
      FAIL() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("сервис «") + name + "» не поднят — модуль без него не работает");
    }
  }
}

TEST_F(TableFixture, DiscoverKeepsTheGivenOrderOfPresentNames) {
  // The output keeps the order of the given list and drops names absent from the table, such as
  // "ghost".
  EXPECT_EQ(discover(table(), {"quality", "ghost", "lobby"}), (std::vector<std::string>{"quality", "lobby"}));
  EXPECT_TRUE(discover({}, builtin).empty());
}

TEST_F(TableFixture, EmptyModuleListGivesTheBareCore) {
  auto c = config();
  // An explicitly empty list differs from an unset one: no modules load. The registry still holds
  // mesh, and module("mesh") returns the core's own mesh.
  c.modules = std::vector<std::string>{};
  App app = build_app(table(), builtin, c);
  EXPECT_TRUE(app.modules.empty());
  EXPECT_TRUE(app.names().empty());
  EXPECT_EQ(app.services->names(), std::vector<std::string>{"mesh"});
  EXPECT_EQ(app.module("mesh"), app.mesh);
  EXPECT_EQ(app.lobby(), nullptr);
  EXPECT_EQ(app.rooms(), nullptr);
  EXPECT_EQ(app.quality(), nullptr);
}

TEST_F(TableFixture, DefaultListLoadsEverythingInOrder) {
  App app = build_app(table(), builtin, config());
  EXPECT_EQ(app.names(), builtin);
  EXPECT_EQ(setups, builtin);
  // Each loaded module is provided under its own name, next to mesh, and the names are listed
  // sorted.
  EXPECT_EQ(app.services->names(), (std::vector<std::string>{"lobby", "mesh", "quality", "rooms"}));
  EXPECT_NE(app.module_as<Lobby>("lobby"), nullptr);
  EXPECT_NE(app.rooms(), nullptr);
}

// ModuleSkipped is emitted during assembly, before a caller can subscribe; a context of our own
// lets the test watch load() directly.
struct LoadCase {
  // The requested names, in the order load walks them.
  std::vector<std::string> names;
  // Names withheld from loading; they are not reported as skipped.
  std::vector<std::string> without;
  std::vector<std::string> loaded;
  // The expected ModuleSkipped events, in order, each paired with the requirements that were
  // missing.
  std::vector<std::pair<std::string, std::vector<std::string>>> skipped;
};

TEST_F(TableFixture, LoadSkipsAndCascades) {
  // Without lobby, rooms is skipped, and quality then misses both lobby and rooms. When quality
  // comes before rooms, it misses rooms, which is not loaded yet. An unknown name is ignored
  // silently.
  const std::vector<LoadCase> cases = {
      {builtin, {"lobby"}, {}, {{"rooms", {"lobby"}}, {"quality", {"lobby", "rooms"}}}},
      {{"lobby", "quality", "rooms"}, {}, {"lobby", "rooms"}, {{"quality", {"rooms"}}}},
      {{"ghost", "lobby"}, {}, {"lobby"}, {}},
      {{"lobby", "rooms"}, {"rooms"}, {"lobby"}, {}},
  };
  for (const auto& c : cases) {
    auto bus = std::make_shared<EventBus>();
    auto services = std::make_shared<Registry>();
    // load does not provide mesh itself, so the test does; otherwise rooms and quality would be
    // skipped for missing mesh.
    services->provide("mesh", std::make_shared<Service>());
    EventRecorder<ModuleSkipped> skipped(*bus);
    ModuleContext ctx(bus, services);
    auto loaded = load(ctx, table(), c.names, c.without);
    std::vector<std::string> names;
    for (const auto& m : loaded) {
      names.push_back(m.name);
    }
    EXPECT_EQ(names, c.loaded);
    ASSERT_EQ(skipped.size(), c.skipped.size());
    for (std::size_t i = 0; i < c.skipped.size(); ++i) {
      EXPECT_EQ(skipped.at(i)->name, c.skipped[i].first);
      EXPECT_EQ(skipped.at(i)->missing, c.skipped[i].second);
    }
  }
}

TEST_F(TableFixture, FailingSetupAbortsTheAssembly) {
  ModuleTable broken = table();
  // The rooms setup throws, and build_app lets the exception out instead of skipping the module.
  broken[1].setup = [](ModuleContext&) -> std::shared_ptr<Module> { throw std::runtime_error("setup"); };
  EXPECT_THROW(build_app(broken, builtin, config()), std::runtime_error);
}

TEST_F(TableFixture, OptionsAreTheContextsOwnCopy) {
  std::optional<std::string> seen;
  // option<T> yields a value only when the key exists and holds a T. The int request on a string
  // and the absent "identity" are both empty.
  ModuleTable t = {{"lobby", {}, [&](ModuleContext& ctx) {
                      seen = ctx.option<std::string>("endpoints");
                      EXPECT_FALSE(ctx.option<int>("endpoints"));
                      EXPECT_FALSE(ctx.option<std::string>("identity"));
                      EXPECT_NE(ctx.scheduler, nullptr);
                      return std::make_shared<Lobby>("lobby", log);
                    }}};
  auto c = config();
  c.options["endpoints"] = std::string("ws://127.0.0.1:1/ws");
  build_app(t, builtin, c);
  EXPECT_EQ(seen, "ws://127.0.0.1:1/ws");
}

TEST_F(TableFixture, StartInOrderStopInReverseThenMeshDown) {
  // The rooms stop throws, yet lobby is still stopped. The failure arrives as one Error with code
  // "stop", and the edge is stopped once after the modules.
  rooms_throws_on_stop = true;
  auto c = config();
  auto edge = std::static_pointer_cast<testing::FakeEdge>(c.edge);
  App app = build_app(table(), builtin, c);
  EventRecorder<Error> errors(*app.bus);
  app.start();
  app.stop();
  EXPECT_EQ(log, (std::vector<std::string>{"start lobby", "start rooms", "start quality", "stop quality",
                                           "stop rooms", "stop lobby"}));
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors.at(0)->code, "stop");
  EXPECT_EQ(errors.at(0)->detail, "Rooms: не остановился");
  EXPECT_EQ(edge->stops(), 1);  // the mesh was lowered after the modules
}

TEST_F(TableFixture, FailingStartLeavesLaterModulesUnstarted) {
  ModuleTable t = table();
  class Exploding final : public Module {
    void start() override { throw std::runtime_error("start"); }
  };
  // Exploding logs nothing, so the log proves lobby started and quality never did.
  t[1].setup = [](ModuleContext&) { return std::make_shared<Exploding>(); };
  App app = build_app(t, builtin, config());
  EXPECT_THROW(app.start(), std::runtime_error);
  EXPECT_EQ(log, std::vector<std::string>{"start lobby"});
}

}  // namespace
}  // namespace orvane
