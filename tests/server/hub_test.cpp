/*
 * Drives Hub in-process through FakeConnection objects that record every frame sent and any close
 * code, so replies are read from memory rather than a socket. The fixture builds the collaborators
 * in dependency order: a Database file, DeviceStore and RoomStore over it, a RoomBook, a
 * RoomJournal over the book and store, and finally the Hub. It passes a silent log and a clock
 * value that tests advance by hand. The bad-join budgets are 3 per device and 5 per source within
 * 60 seconds, and the tests count against those numbers.
 */
#include "server/hub.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

#include "tests/support/temp_dir.h"

namespace orvane::server {
namespace {

namespace proto = orvane::protocol;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class FakeConnection final : public Connection {
 public:
  explicit FakeConnection(std::string ip) : ip_(std::move(ip)) {}
  void send_text(std::string text) override { sent.push_back(Json::parse(text)); }
  void close(int code) override { closed = code; }
  [[nodiscard]] std::string remote_ip() const override { return ip_; }

  // The code of the last "error" frame, "" when the last frame was something else.
  [[nodiscard]] std::string last_error() const {
    return !sent.empty() && sent.back()["type"] == "error" ? sent.back()["code"].get<std::string>() : "";
  }

  std::vector<Json> sent;
  std::optional<int> closed;

 private:
  std::string ip_;
};

class HubTest : public ::testing::Test {
 protected:
  HubTest() {
    RoomSettings room_settings;
    room_settings.supernode = "sn.example:7654";
    rooms = std::make_unique<RoomBook>(room_settings, random, quiet);
    journal = std::make_unique<RoomJournal>(*rooms, room_store, quiet);
    HubSettings hub_settings;
    hub_settings.bad_join_limit = 3;
    hub_settings.bad_join_source_limit = 5;
    hub_settings.bad_join_window = 60s;
    hub = std::make_unique<Hub>(hub_settings, devices, *rooms, *journal, quiet);
  }

  // A signed-in connection of a fresh device from `ip`.
  FakeConnection& device_from(const std::string& ip) {
    // The fixture's vector owns the connections, and unique_ptr keeps each returned reference
    // valid as the vector grows.
    auto& conn = *conns.emplace_back(std::make_unique<FakeConnection>(ip));
    hub->opened(conn, now);
    hub->message(conn, proto::auth(devices.register_device().device_token, "0.7.3").dump(), true, now);
    EXPECT_EQ(conn.sent.back()["type"], "auth_ok");
    return conn;
  }
  std::string guess(FakeConnection& conn, const std::string& code = "ZZZZZZ") {
    hub->message(conn, proto::join_code(code).dump(), true, now);
    return conn.last_error();
  }

  // Members initialize in declaration order: the temp dir must exist before path is built, path
  // before Database opens, and Database before both stores.
  orvane::testing::TempDir dir;
  std::string path = (dir.path() / "hub.db").string();
  Database db{path};
  DeviceStore devices{db};
  RoomStore room_store{db};
  SystemRandom random;
  RoomBook::Log quiet = [](const std::string&) {};
  std::unique_ptr<RoomBook> rooms;
  std::unique_ptr<RoomJournal> journal;
  std::unique_ptr<Hub> hub;
  std::vector<std::unique_ptr<FakeConnection>> conns;
  Clock::time_point now = Clock::time_point() + 1000s;
};

TEST_F(HubTest, FailedJoinsAreBudgetedPerDevice) {
  auto& owner = device_from("198.51.100.1");
  hub->message(owner, proto::create_room().dump(), true, now);
  // create_room is answered with a grant and then a presence, so the grant is the second-to-last
  // frame.
  const auto code = owner.sent[owner.sent.size() - 2]["join_code"].get<std::string>();

  auto& guesser = device_from("203.0.113.1");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(guess(guesser), proto::ERR_BAD_CODE);
  }
  // The fourth failure in the window exceeds the per-device limit of 3. The next line shows that
  // the limit is checked before the code, so even the right code is refused.
  EXPECT_EQ(guess(guesser), proto::ERR_RATE);
  EXPECT_EQ(guess(guesser, code), proto::ERR_RATE) << "a right guess must not get through either";
  // 61 seconds is just past the 60-second window, so the earlier failures no longer count.
  now += 61s;
  EXPECT_EQ(guess(guesser, code), "");  // the window passed
  EXPECT_EQ(guesser.sent.back()["type"], "presence");
}

TEST_F(HubTest, FailedJoinsAreBudgetedPerAddressAndPerSlash64) {
  const struct {
    const char* name;
    std::vector<std::string> guessers;  // fresh devices, one after another
    std::string neighbour;              // a source that must still be served
  } cases[] = {
      {"one IPv4 address", {"203.0.113.7"}, "203.0.113.8"},
      {"one IPv6 /64, rotating addresses",
       {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff::3"},
       "2001:db8:1:3::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int bad = 0;
    int rate = 0;
    // Worked count: 4 devices × 2 wrong guesses = 8, and no device reaches its own limit of 3. The
    // source allows 5 failures, so 5 come back as bad codes and 3 as rate errors. In the IPv6 case
    // the three addresses share one /64 and count as a single source.
    for (int i = 0; i < 4; ++i) {  // 4 devices × 2 guesses: each under its own limit of 3
      auto& conn = device_from(c.guessers[i % c.guessers.size()]);
      for (int g = 0; g < 2; ++g) {
        const auto error = guess(conn);
        bad += error == proto::ERR_BAD_CODE;
        rate += error == proto::ERR_RATE;
      }
    }
    EXPECT_EQ(bad, 5);
    EXPECT_EQ(rate, 3);
    // A different address, or a different /64, has its own budget and still gets the plain
    // bad-code reply.
    EXPECT_EQ(guess(device_from(c.neighbour)), proto::ERR_BAD_CODE);
    now += 61s;
  }
}

TEST_F(HubTest, ADatabaseFailureClosesThatConnectionWith1011AndNothingElse) {
  auto& owner = device_from("198.51.100.1");
  hub->message(owner, proto::create_room().dump(), true, now);
  const auto token = devices.register_device().device_token;
  {
    // Break the devices table under the server's feet.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // Renaming the table from a separate SQLite connection makes the hub's next device lookup
    // fail.
    ASSERT_EQ(sqlite3_exec(other, "ALTER TABLE devices RENAME TO gone", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
  }
  FakeConnection late("198.51.100.2");
  hub->opened(late, now);
  hub->message(late, proto::auth(token, "0.7.3").dump(), true, now);
  // Only the connection whose auth hit the failure is closed. closed() is then called by hand
  // because the fake does not report closes back to the hub.
  EXPECT_EQ(late.closed, WS_INTERNAL_ERROR);
  hub->closed(late, now);
  // The room and its owner's connection carry on.
  hub->message(owner, proto::rtt(42).dump(), true, now + 5s);
  EXPECT_FALSE(owner.closed);
  EXPECT_EQ(rooms->room_count(), 1U);
}

}  // namespace
}  // namespace orvane::server
