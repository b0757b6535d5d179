// Drives the real orvane-server binary over loopback.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "client/modules/protocol.h"
#include "tests/server/ws_test_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace orvane::testing {
namespace {

namespace proto = orvane::protocol;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Given to the server by flag or environment variable, and sent as the Bearer credential by
// admin().
constexpr const char* ADMIN_TOKEN = "test-admin-token-4f1c";

// Collects member uids into a set so callers compare membership regardless of order.
std::set<std::string> uids_of(const Json& presence) {
  std::set<std::string> uids;
  for (const auto& m : proto::read_presence(presence).members) {
    uids.insert(m.uid);
  }
  return uids;
}

// Parsing with exceptions off returns a discarded value instead of throwing on a non-JSON body, so
// the failed status EXPECT is what gets reported.
Json admin(const ServerProcess& server, const std::string& action, const Json& body) {
  const auto result = http_request(server.port(), "POST", "/admin/" + action, body.dump(),
                                   {{"Authorization", std::string("Bearer ") + ADMIN_TOKEN}});
  EXPECT_EQ(result.status, 200U) << action << ": " << result.body;
  return Json::parse(result.body, nullptr, false);
}

// A device that is signed in.
struct Peer {
  Device device;
  std::unique_ptr<WsClient> ws;
};

// Registers a device over HTTP, then opens a WebSocket and authenticates with the given client
// version. ws stays null until the device exists.
Peer sign_in(const ServerProcess& server, const std::string& version = "0.7.3") {
  Peer peer{register_device(server.port()), nullptr};
  peer.ws = signed_in(server.port(), peer.device, version);
  return peer;
}

// Creates a room as `owner`; returns the grant.
proto::RoomGrant create_room(Peer& owner) {
  owner.ws->send(proto::create_room());
  auto grant = owner.ws->next_of("room_grant");
  EXPECT_TRUE(grant) << "no grant for create";
  // The presence after the grant is drained so that the next presence a test reads comes from a
  // later event.
  owner.ws->next_of("presence");
  // On a missing grant an empty RoomGrant is returned so the test can continue past the failed
  // EXPECT.
  return grant ? proto::read_room_grant(*grant) : proto::RoomGrant{};
}

// Same grant-then-presence sequence as create_room, but for a join by code.
proto::RoomGrant join(Peer& peer, const std::string& code) {
  peer.ws->send(proto::join_code(code));
  auto grant = peer.ws->next_of("room_grant");
  EXPECT_TRUE(grant) << "no grant for join " << code;
  peer.ws->next_of("presence");
  return grant ? proto::read_room_grant(*grant) : proto::RoomGrant{};
}

TEST(ServerProtocol, RegisterAuthenticateAndReportTheAddress) {
  ServerProcess server;
  const auto device = register_device(server.port());
  EXPECT_FALSE(device.uid.empty());
  EXPECT_GE(device.device_token.size(), 32U);  // well over 128 bits of randomness
  EXPECT_NE(register_device(server.port()).uid, device.uid);
  Json ok;
  auto ws = signed_in(server.port(), device, "0.7.3", &ok);
  EXPECT_EQ(ok["uid"], device.uid);
  // Over loopback the reported address is the one seen on the socket.
  EXPECT_EQ(ok["ip"], "127.0.0.1");
  // Registration accepts only POST.
  EXPECT_EQ(http_request(server.port(), "GET", "/register").status, 405U);
}

TEST(ServerProtocol, RegistrationIsLimitedPerAddress) {
  // With a limit of 2, the third registration from the same loopback address gets 429.
  ServerProcess server({.args = {"--register-limit", "2"}});
  register_device(server.port());
  register_device(server.port());
  EXPECT_EQ(http_request(server.port(), "POST", "/register").status, 429U);
}

TEST(ServerProtocol, ConnectionsClosedWithTheirCode) {
  // The short auth timeout makes the silence case close quickly, and the 1024-byte frame limit
  // sits well under the 4000-byte message.
  ServerProcess server(
      {.args = {"--auth-timeout", "0.3", "--max-frame-bytes", "1024", "--admin-token", ADMIN_TOKEN}});
  const auto device = register_device(server.port());
  const auto banned = register_device(server.port());
  admin(server, "ban", {{"uid", banned.uid}});
  struct Case {
    const char* name;
    std::function<void(WsClient&)> act;
    int code;
  };
  const std::string big(4000, 'x');
  // Each case opens a fresh unauthenticated socket, does one thing and expects a specific close
  // code. 1009 is the WebSocket "message too big" code and 1008 "policy violation", used here for
  // the auth timeout. A valid auth sent as a binary frame is still a bad frame.
  const Case cases[] = {
      {"unknown token", [](WsClient& ws) { ws.send(proto::auth("0123456789abcdef.nope", "0.7.3")); },
       proto::WS_AUTH_REJECT},
      {"malformed token", [](WsClient& ws) { ws.send(proto::auth("", "0.7.3")); }, proto::WS_AUTH_REJECT},
      {"banned device", [&](WsClient& ws) { ws.send(proto::auth(banned.device_token, "0.7.3")); },
       proto::WS_DEVICE_BANNED},
      {"frame before auth", [](WsClient& ws) { ws.send(proto::create_room()); }, proto::WS_BAD_FRAME},
      {"not JSON", [](WsClient& ws) { ws.send_raw("hello"); }, proto::WS_BAD_FRAME},
      {"JSON array", [](WsClient& ws) { ws.send_raw(R"([{"type":"auth"}])"); }, proto::WS_BAD_FRAME},
      {"no type", [](WsClient& ws) { ws.send_raw(R"({"token":"x"})"); }, proto::WS_BAD_FRAME},
      {"unknown type", [](WsClient& ws) { ws.send_raw(R"({"type":"hello"})"); }, proto::WS_BAD_FRAME},
      {"binary frame",
       [&](WsClient& ws) { ws.send_raw(proto::auth(device.device_token, "0.7.3").dump(), true); },
       proto::WS_BAD_FRAME},
      {"oversized message", [&](WsClient& ws) { ws.send_raw(big); }, 1009},
      {"silence", [](WsClient&) {}, 1008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws(server.port());
    c.act(ws);
    EXPECT_EQ(ws.close_code(), c.code);
  }
  // Frames after auth are checked the same way.
  auto ws = signed_in(server.port(), device);
  // A known type whose field has the wrong JSON type is refused after auth as well.
  ws->send_raw(R"({"type":"rtt","ms":"soon"})");
  EXPECT_EQ(ws->close_code(), proto::WS_BAD_FRAME);
  ws = signed_in(server.port(), device);
  // A second auth on an already signed-in connection counts as a bad frame.
  ws->send(proto::auth(device.device_token, "0.7.3"));
  EXPECT_EQ(ws->close_code(), proto::WS_BAD_FRAME);
}

TEST(ServerProtocol, FrameFloodClosesWith4429) {
  // Five frames are allowed per 60-second window. Ten in a row exceed that, so the connection
  // closes with the rate code.
  ServerProcess server({.args = {"--frame-limit", "5", "--frame-window", "60"}});
  auto ws = signed_in(server.port(), register_device(server.port()));
  for (int i = 0; i < 10; ++i) {
    ws->send(proto::rtt(10 + i));
  }
  EXPECT_EQ(ws->close_code(), proto::WS_RATE);
}

TEST(ServerProtocol, NewerSessionReplacesTheOlderOne) {
  ServerProcess server;
  const auto device = register_device(server.port());
  auto first = signed_in(server.port(), device);
  first->send(proto::create_room());
  const auto grant = proto::read_room_grant(*first->next_of("room_grant"));
  // Signing the same device in again closes the first session with the replaced code.
  auto second = signed_in(server.port(), device);
  EXPECT_EQ(first->close_code(), proto::WS_REPLACED);
  // The room stays the device's: the new session is handed its grant.
  auto again = second->next_of("room_grant");
  ASSERT_TRUE(again);
  EXPECT_EQ(proto::read_room_grant(*again).room_id, grant.room_id);
  EXPECT_EQ(proto::read_room_grant(*again).your_ip, grant.your_ip);
}

TEST(ServerProtocol, CreateJoinAndPresence) {
  ServerProcess server({.args = {"--presence-interval", "0.05"}});
  auto owner = sign_in(server);
  const auto g = create_room(owner);
  ASSERT_TRUE(g.room_id);
  // Issued codes are already in normalized form, so normalizing one changes nothing.
  EXPECT_EQ(proto::normalize_code(g.join_code), g.join_code);
  EXPECT_EQ(g.supernode, "127.0.0.1:7654");
  EXPECT_TRUE(g.your_ip.starts_with("100.64.") && g.your_ip.ends_with("/16"));

  auto member = sign_in(server);
  // The server takes the code as a person might type it.
  std::string typed = g.join_code.substr(0, 3) + "-" + g.join_code.substr(3);
  for (auto& ch : typed) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  member.ws->send(proto::join_code(typed));
  auto mg = member.ws->next_of("room_grant");
  ASSERT_TRUE(mg);
  const auto mgrant = proto::read_room_grant(*mg);
  EXPECT_EQ(mgrant.room_id, g.room_id);
  EXPECT_EQ(mgrant.join_code, g.join_code);
  EXPECT_EQ(mgrant.community, g.community);
  EXPECT_EQ(mgrant.key, g.key);
  // The member shares the owner's room, code, community and key but gets its own address.
  EXPECT_NE(mgrant.your_ip, g.your_ip);
  for (auto* peer : {&owner, &member}) {
    auto presence = peer->ws->next_of("presence");
    ASSERT_TRUE(presence);
    const auto p = proto::read_presence(*presence);
    EXPECT_EQ(p.room_id, g.room_id);
    EXPECT_EQ(p.owner_uid, owner.device.uid);
    // Members are listed owner first, then in join order. Presence carries each address without
    // the /16 suffix, and a member has no ping until it reports one.
    ASSERT_EQ(p.members.size(), 2U);
    EXPECT_EQ(p.members[0].uid, owner.device.uid);
    EXPECT_EQ(p.members[0].ip + "/16", g.your_ip);
    EXPECT_EQ(p.members[1].uid, member.device.uid);
    EXPECT_EQ(p.members[1].ip + "/16", mgrant.your_ip);
    EXPECT_FALSE(p.members[1].ping);
  }
  // A reported round trip reaches every member as the member's ping.
  member.ws->send(proto::rtt(42));
  for (auto* peer : {&owner, &member}) {
    auto presence = peer->ws->next_of("presence");
    ASSERT_TRUE(presence);
    EXPECT_EQ(proto::read_presence(*presence).members.at(1).ping, 42);
  }
  // Keys and tokens never reach the log.
  const std::string secret = owner.device.device_token.substr(owner.device.device_token.find('.') + 1);
  for (const auto& line : server.output()) {
    EXPECT_EQ(line.find(g.key), std::string::npos) << line;
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST(ServerProtocol, EveryJoinRefusalCode) {
  struct Case {
    const char* code;
    std::vector<std::string> args;
    int joiners_first;  // devices that join successfully before the refused one
    bool create;        // the refused request is a create (else a join of the room)
    const char* version;
    int attempts;  // requests by the refused device; the last one is refused
  };
  // ROOM_FULL: a size of 2 holds the owner and one joiner. NO_IP: the /30 pool is used up after
  // the owner and two joiners. NEED_UPDATE: the client is older than the minimum. SERVER_BUSY: the
  // single allowed room is the owner's, so a create is refused. RATE: three wrong codes, then the
  // real one as the fourth request.
  const Case cases[] = {
      {proto::ERR_BAD_CODE, {}, 0, false, "0.7.3", 1},
      {proto::ERR_ROOM_FULL, {"--room-size", "2"}, 1, false, "0.7.3", 1},
      {proto::ERR_NO_IP, {"--ip-pool", "100.64.0.0/30"}, 2, false, "0.7.3", 1},
      {proto::ERR_NEED_UPDATE, {"--min-version", "0.7.3"}, 0, false, "0.7.2", 1},
      {proto::ERR_SERVER_BUSY, {"--max-rooms", "1"}, 0, true, "0.7.3", 1},
      {proto::ERR_RATE, {"--join-limit", "3"}, 0, false, "0.7.3", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto args = c.args;
    args.insert(args.end(), {"--presence-interval", "0.01"});
    // Each case starts its own server, so rooms and limits never carry over between cases.
    ServerProcess server({.args = args});
    auto owner = sign_in(server);
    const auto g = create_room(owner);
    std::vector<Peer> joined;
    for (int i = 0; i < c.joiners_first; ++i) {
      joined.push_back(sign_in(server));
      join(joined.back(), g.join_code);
    }
    auto late = sign_in(server, c.version);
    // Only the bad-code case uses a code with no room. The others send the real code so the
    // refusal comes from the limit under test.
    const std::string code = std::string(c.code) == proto::ERR_BAD_CODE ? "ZZZZZZ" : g.join_code;
    std::optional<Json> reply;
    for (int i = 0; i < c.attempts; ++i) {
      // For multi-attempt cases every request but the last uses a wrong code; the last uses the
      // real one.
      late.ws->send(c.create ? proto::create_room() : proto::join_code(i + 1 < c.attempts ? "ZZZZZZ" : code));
      reply = late.ws->next_of("error");
    }
    ASSERT_TRUE(reply);
    const auto e = proto::read_error(*reply);
    EXPECT_EQ(e.code, c.code);
    EXPECT_FALSE(e.detail.empty());
    // Nothing changed for the members already in the room: the next presence they see is the
    // one a later event causes, and it does not list the refused device.
    owner.ws->send(proto::rtt(5));
    auto presence = owner.ws->next_of("presence");
    ASSERT_TRUE(presence);
    EXPECT_FALSE(uids_of(*presence).contains(late.device.uid));
  }
}

TEST(ServerProtocol, KickByOwnerRotatesAndByOthersIsRefused) {
  ServerProcess server;
  auto owner = sign_in(server);
  const auto g = create_room(owner);
  auto a = sign_in(server);
  auto b = sign_in(server);
  join(a, g.join_code);
  join(b, g.join_code);
  // a's and b's joins each produced a presence at the owner, and b's join one at a. Draining them
  // leaves every queue at the point before the kick.
  owner.ws->next_of("presence");  // a's and b's arrivals
  owner.ws->next_of("presence");
  a.ws->next_of("presence");

  // A member may not kick.
  a.ws->send(proto::kick(*g.room_id, b.device.uid));
  auto refused = a.ws->next_of("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(proto::read_error(*refused).code, "not_owner");
  // b is still in: the next thing it hears is a newcomer's presence that lists it.
  auto c = sign_in(server);
  join(c, g.join_code);
  // next() rather than next_of(): b must receive nothing, such as room_closed, before this
  // presence.
  auto seen = b.ws->next();
  ASSERT_TRUE(seen);
  EXPECT_EQ(proto::frame_type(*seen), "presence");
  EXPECT_EQ(uids_of(*seen),
            (std::set<std::string>{owner.device.uid, a.device.uid, b.device.uid, c.device.uid}));

  // The owner may.
  owner.ws->send(proto::kick(*g.room_id, b.device.uid));
  auto closed = b.ws->next_of("room_closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(proto::read_room_closed(*closed).reason, "kicked");
  EXPECT_EQ(proto::read_room_closed(*closed).room_id, g.room_id);
  // new_code holds the first rotated code seen, so all three remaining members must receive the
  // same new code along with a fresh key.
  std::string new_code;
  for (auto* peer : {&owner, &a, &c}) {
    auto grant = peer->ws->next_of("room_grant");
    ASSERT_TRUE(grant);
    const auto ng = proto::read_room_grant(*grant);
    EXPECT_EQ(ng.room_id, g.room_id);
    EXPECT_NE(ng.key, g.key);
    EXPECT_NE(ng.join_code, g.join_code);
    if (!new_code.empty()) {
      EXPECT_EQ(ng.join_code, new_code);
    }
    new_code = ng.join_code;
    auto presence = peer->ws->next_of("presence");
    ASSERT_TRUE(presence);
    EXPECT_EQ(uids_of(*presence), (std::set<std::string>{owner.device.uid, a.device.uid, c.device.uid}));
  }
  // The kicked device cannot come back with the old code.
  b.ws->send(proto::join_code(g.join_code));
  auto error = b.ws->next_of("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(proto::read_error(*error).code, proto::ERR_BAD_CODE);
}

TEST(ServerProtocol, LeaveAndOwnerLeave) {
  ServerProcess server;
  auto owner = sign_in(server);
  const auto g = create_room(owner);
  auto a = sign_in(server);
  auto b = sign_in(server);
  join(a, g.join_code);
  join(b, g.join_code);
  owner.ws->next_of("presence");
  a.ws->next_of("presence");

  owner.ws->next_of("presence");  // the owner also heard of a's arrival
  // After b leaves, the remaining presence lists only the owner and a.
  b.ws->send(proto::leave(*g.room_id));
  for (auto* peer : {&owner, &a}) {
    auto presence = peer->ws->next_of("presence");
    ASSERT_TRUE(presence);
    EXPECT_EQ(uids_of(*presence), (std::set<std::string>{owner.device.uid, a.device.uid}));
  }
  // When the owner leaves, the room closes for everyone else, and its code no longer resolves
  // afterwards.
  owner.ws->send(proto::leave(*g.room_id));
  auto closed = a.ws->next_of("room_closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(proto::read_room_closed(*closed).reason, "owner_left");
  // The room is gone.
  b.ws->send(proto::join_code(g.join_code));
  EXPECT_EQ(proto::read_error(*b.ws->next_of("error")).code, proto::ERR_BAD_CODE);
}

TEST(ServerProtocol, ReconnectWithinGraceAndOwnerTimeout) {
  // Members get 60 seconds to reconnect, while the owner gets only 0.3 seconds.
  ServerProcess server({.args = {"--member-grace", "60", "--owner-grace", "0.3"}});
  auto owner = sign_in(server);
  const auto g = create_room(owner);
  auto a = sign_in(server);
  const auto ga = join(a, g.join_code);

  // A member that drops and comes back is handed its grant again.
  a.ws->close();
  // Reconnecting within the grace period returns the same room, address and key.
  a.ws = signed_in(server.port(), a.device);
  auto grant = a.ws->next_of("room_grant");
  ASSERT_TRUE(grant);
  const auto again = proto::read_room_grant(*grant);
  EXPECT_EQ(again.room_id, g.room_id);
  EXPECT_EQ(again.your_ip, ga.your_ip);
  EXPECT_EQ(again.key, g.key);

  // A member kicked while away learns of it when it comes back, instead of a grant.
  auto b = sign_in(server);
  join(b, g.join_code);
  b.ws->close();
  owner.ws->send(proto::kick(*g.room_id, b.device.uid));
  // Waiting for the owner's rotated grant makes sure the kick is done before b reconnects.
  ASSERT_TRUE(owner.ws->next_of("room_grant"));  // the rotation has happened
  b.ws = signed_in(server.port(), b.device);
  auto first = b.ws->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(proto::frame_type(*first), "room_closed");
  EXPECT_EQ(proto::read_room_closed(*first).reason, "kicked");

  // An owner that does not come back closes the room.
  owner.ws->close();
  // The 10-second wait leaves room for the 0.3-second owner grace timer to fire.
  auto closed = a.ws->next_of("room_closed", 10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(proto::read_room_closed(*closed).reason, "owner_timeout");
}

TEST(ServerProtocol, AdministratorClosesRoomsAndBansDevices) {
  // Here the admin token comes from the environment rather than a flag.
  ServerProcess server({.env = {{"ORVANE_SERVER_ADMIN_TOKEN", ADMIN_TOKEN}}});
  auto owner = sign_in(server);
  const auto g = create_room(owner);
  auto a = sign_in(server);
  join(a, g.join_code);

  // Without the token, or with a wrong one, nothing happens.
  EXPECT_EQ(http_request(server.port(), "GET", "/admin/rooms").status, 401U);
  EXPECT_EQ(http_request(server.port(), "POST", "/admin/ban", Json{{"uid", a.device.uid}}.dump(),
                         {{"Authorization", "Bearer wrong"}})
                .status,
            401U);
  const auto rooms = http_request(server.port(), "GET", "/admin/rooms", {},
                                  {{"Authorization", std::string("Bearer ") + ADMIN_TOKEN}});
  ASSERT_EQ(rooms.status, 200U);
  const auto listing = Json::parse(rooms.body);
  ASSERT_EQ(listing["rooms"].size(), 1U);
  EXPECT_EQ(listing["rooms"][0]["members"].size(), 2U);
  // The listing must not expose the room key.
  EXPECT_EQ(rooms.body.find(g.key), std::string::npos);

  admin(server, "close_room", {{"room", *g.room_id}});
  for (auto* peer : {&owner, &a}) {
    auto closed = peer->ws->next_of("room_closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(proto::read_room_closed(*closed).reason, "admin_closed");
  }
  admin(server, "ban", {{"uid", a.device.uid}});
  // A ban closes the device's live socket, and a later auth with the same token is refused with
  // the same code.
  EXPECT_EQ(a.ws->close_code(), proto::WS_DEVICE_BANNED);
  WsClient again(server.port());
  again.send(proto::auth(a.device.device_token, "0.7.3"));
  EXPECT_EQ(again.close_code(), proto::WS_DEVICE_BANNED);
  // Banning an unknown uid gets 404.
  EXPECT_EQ(http_request(server.port(), "POST", "/admin/ban", Json{{"uid", "nobody"}}.dump(),
                         {{"Authorization", std::string("Bearer ") + ADMIN_TOKEN}})
                .status,
            404U);
}

TEST(ServerProtocol, AdministratorInterfaceAbsentWithoutToken) {
  ServerProcess server;
  // With no token configured, the admin paths do not exist, even for a request with an empty
  // bearer.
  EXPECT_EQ(http_request(server.port(), "GET", "/admin/rooms", {}, {{"Authorization", "Bearer "}}).status,
            404U);
}

class ReleaseDir {
 public:
  // Lays out two manifests and a 300000-byte file under dl, and a file outside dl that a symlink
  // inside dl points to. The cases below expect neither the symlink nor any escaping path to be
  // served.
  ReleaseDir() {
    const auto& base = base_.path();
    std::filesystem::create_directories(base / "dl");
    std::ofstream(base / "dl" / "latest.json") << R"({"version":"0.7.4","platform":"windows"})";
    std::ofstream(base / "dl" / "latest-linux.json") << R"({"version":"0.7.4","platform":"linux"})";
    std::ofstream(base / "dl" / "Orvane-setup-0.7.4.AppImage") << std::string(300000, 'A');
    std::ofstream(base / "outside.txt") << "outside";
    std::filesystem::create_symlink(base / "outside.txt", base / "dl" / "link.txt");
  }
  [[nodiscard]] std::string dir() const { return base_ / "dl"; }

 private:
  TempDir base_{"orvane-dl"};
};

TEST(ServerHttp, ManifestsReleaseFilesAndInvitePages) {
  ReleaseDir releases;
  ServerProcess server({.args = {"--release-dir", releases.dir()}});
  struct Case {
    const char* target;
    unsigned status;
    const char* body_has;
  };
  // Traversal in plain, percent-encoded and mixed form, a symlink, a doubled slash and an empty
  // name all get 404. Invite pages tolerate a query string but not malformed or encoded codes.
  const Case cases[] = {
      {"/dl/latest.json", 200, R"("platform":"windows")"},
      {"/dl/latest-linux.json", 200, R"("platform":"linux")"},
      {"/dl/Orvane-setup-0.7.4.AppImage", 200, "AAAA"},
      {"/dl/../outside.txt", 404, nullptr},
      {"/dl/%2e%2e/outside.txt", 404, nullptr},
      {"/dl/..%2Foutside.txt", 404, nullptr},
      {"/dl/link.txt", 404, nullptr},
      {"/dl//etc/passwd", 404, nullptr},
      {"/dl/", 404, nullptr},
      {"/j/K2M9PQ", 200, "orvane://join/K2M9PQ"},
      {"/j/K2M9PQ?from=chat", 200, "orvane://join/K2M9PQ"},
      {"/j/ABC123", 404, nullptr},
      {"/j/%3Cscript%3E", 404, nullptr},
      {"/j/", 404, nullptr},
      {"/nothing", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto result = http_request(server.port(), "GET", c.target);
    EXPECT_EQ(result.status, c.status);
    if (c.body_has != nullptr) {
      EXPECT_NE(result.body.find(c.body_has), std::string::npos);
    }
    // Whatever the status, no body may contain the outside file's content.
    EXPECT_EQ(result.body.find("outside"), std::string::npos);
  }
  EXPECT_EQ(http_request(server.port(), "GET", "/dl/latest.json").headers["content-type"],
            "application/json");
  // The whole 300000-byte file must arrive, not a truncated body.
  EXPECT_EQ(http_request(server.port(), "GET", "/dl/Orvane-setup-0.7.4.AppImage").body.size(), 300000U);
}

TEST(ServerProcessLifecycle, SigtermClosesConnectionsAndExitsZero) {
  ServerProcess server;
  auto ws = signed_in(server.port(), register_device(server.port()));
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(ws->close_code(), 1001);  // going away, with a proper close handshake
  // After SIGTERM the process must exit with status 0 and print a line containing "stopped".
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_TRUE(server.wait_for_output("stopped"));
}

TEST(ServerProcessLifecycle, BadConfigurationFailsLoudly) {
  // A non-numeric room size and a database in a missing directory must both stop startup, which
  // ServerProcess reports by throwing.
  EXPECT_THROW(ServerProcess({.args = {"--room-size", "zero"}}), std::runtime_error);
  EXPECT_THROW(ServerProcess({.args = {"--db", "/nonexistent-dir/x/y.db"}}), std::runtime_error);
}

}  // namespace
}  // namespace orvane::testing
