// The lobby against the real orvane-server on loopback: registration, authentication, frames,
// and reconnecting after the server restarts — with its database kept (same device) and with a
// fresh one (the token is rejected and the device registers anew).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/core/scheduler.h"
#include "client/modules/endpoints.h"
#include "client/modules/identity.h"
#include "client/modules/lobby.h"
#include "client/modules/module_events.h"
#include "client/modules/protocol.h"
#include "tests/support/event_recorder.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::ServerOptions;
using testing::ServerProcess;
using testing::TempDir;

// Reconnects wait out the first backoff step (3 s); everything else answers at once.
constexpr auto WAIT = 20s;

// Each test starts a real server process and a Lobby on a real ThreadScheduler, then waits on
// recorded bus events with the WAIT limit.
struct LobbyAgainstServer : ::testing::Test {
  // Declared first, so it is destroyed last, after the lobby and identity have stopped writing
  // into it.
  TempDir temp{"orvane-lobby-server"};  // outlives the lobby and identity below
  std::filesystem::path dir = temp.path();
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  EventRecorder<Authenticated> auths{*bus};
  EventRecorder<Frame> frames{*bus};
  EventRecorder<LinkChanged> links{*bus};
  std::shared_ptr<Identity> identity;
  std::shared_ptr<Lobby> lobby;

  // Stops the lobby and waits for its threads before the members, and the directory they use, are
  // destroyed.
  void TearDown() override {
    if (lobby) {
      lobby->stop();
      lobby->wait_idle(10s);
    }
  }

  // The lookup answers only ORVANE_ENDPOINT, with the server's base, so the fallback URL is never
  // used.
  void start_lobby(const ServerProcess& server) {
    const std::string base = server.http_base();
    auto endpoints = std::make_shared<const Endpoints>(
        [base](const std::string& name) -> std::optional<std::string> {
          return name == "ORVANE_ENDPOINT" ? std::optional<std::string>(base) : std::nullopt;
        },
        "https://unused.invalid");
    // The identity lives in a subdirectory that does not exist yet, which also shows that the
    // lobby's registration creates it.
    identity = std::make_shared<Identity>(base, endpoints, dir / "profile");
    lobby = std::make_shared<Lobby>(bus, std::make_shared<ThreadScheduler>(), endpoints, identity);
    lobby->start();
  }

  // Restarting on the same port keeps the lobby's endpoint valid, so it can reconnect without any
  // new configuration.
  static ServerOptions on_port(std::uint16_t port, const std::string& db) {
    return {.args = {"--port", std::to_string(port), "--db", db}};
  }
};

TEST_F(LobbyAgainstServer, RegistersAuthenticatesAndCarriesFrames) {
  ServerProcess server;
  start_lobby(server);
  ASSERT_TRUE(auths.wait_for(1, WAIT));
  // The authenticated uid must match the one the lobby registered and saved.
  EXPECT_EQ(auths.at(0)->uid, identity->uid().value_or(""));
  EXPECT_EQ(auths.at(0)->ip, "127.0.0.1");
  EXPECT_TRUE(std::filesystem::exists(dir / "profile" / "identity.json"));
  EXPECT_TRUE(lobby->online());

  ASSERT_TRUE(lobby->send(protocol::create_room()));
  ASSERT_TRUE(frames.wait_for(1, WAIT));
  bool granted = false;
  // Other frames may come before the grant, so the loop waits for each next frame until one of
  // type room_grant arrives; a timeout fails the test.
  for (std::size_t i = 0; !granted; ++i) {
    ASSERT_TRUE(frames.wait_for(i + 1, WAIT)) << "no room_grant";
    const auto& frame = frames.at(i)->frame;
    if (protocol::frame_type(frame) == "room_grant") {
      const auto grant = protocol::read_room_grant(frame);
      // The join code must already be in normalised form.
      EXPECT_EQ(protocol::normalize_code(grant.join_code), grant.join_code);
      EXPECT_FALSE(grant.key.empty());
      EXPECT_EQ(grant.supernode, "127.0.0.1:7654");
      granted = true;
    }
  }
  // "auth_ok" is the lobby's own and never republished.
  for (const auto& f : frames.all()) {
    EXPECT_NE(protocol::frame_type(f->frame), "auth_ok");
  }
}

TEST_F(LobbyAgainstServer, ReconnectsToARestartedServerWithTheSameDevice) {
  const std::string db = (dir / "server.db").string();
  // The database file is kept on disk so the restarted server still knows the device.
  auto server = std::make_unique<ServerProcess>(ServerOptions{.args = {"--db", db}});
  const auto port = server->port();
  start_lobby(*server);
  ASSERT_TRUE(auths.wait_for(1, WAIT));
  const std::string uid = auths.at(0)->uid;

  // Stopping the server drops the connection, and the lobby should schedule a reconnect to the
  // same port.
  server->stop();
  server = std::make_unique<ServerProcess>(on_port(port, db));
  ASSERT_TRUE(auths.wait_for(2, WAIT)) << "no reconnect after the restart";
  EXPECT_EQ(auths.at(1)->uid, uid);
  EXPECT_EQ(identity->uid(), uid);
  bool went_offline = false;
  for (const auto& change : links.all()) {
    went_offline = went_offline || change->state == LinkState::OFFLINE;
  }
  EXPECT_TRUE(went_offline);
}

TEST_F(LobbyAgainstServer, RegistersAnewWhenARestartedServerForgotTheDevice) {
  auto server = std::make_unique<ServerProcess>();
  const auto port = server->port();
  start_lobby(*server);
  ASSERT_TRUE(auths.wait_for(1, WAIT));
  const std::string first_uid = auths.at(0)->uid;

  server->stop();
  // A fresh database forgets the device, so the old token is rejected and the lobby must register
  // again, which yields a different uid.
  server = std::make_unique<ServerProcess>(on_port(port, ":memory:"));
  ASSERT_TRUE(auths.wait_for(2, WAIT)) << "no authentication after 4401 and a new registration";
  EXPECT_NE(auths.at(1)->uid, first_uid);
  EXPECT_EQ(identity->uid(), auths.at(1)->uid);
}

}  // namespace
}  // namespace orvane
