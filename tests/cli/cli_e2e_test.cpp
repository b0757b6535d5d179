// The whole system in network namespaces, real processes only: orvane-server (its rooms in a
// database file, so it can be restarted) and supernode in the hub, an orvane-cli (with its own
// data directory) and its edge in each member namespace.
// Member 2 cannot send UDP to the other members directly, so it must go through the relay.
// Each CLI runs in its own PID namespace as well: the edge manager ends stray edges of its
// interface name system-wide, which on one host would end the other members' edges.

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/netns_lab.h"

namespace orvane::edge::testing {
namespace {

using json = nlohmann::json;
using Args = std::vector<std::string>;

constexpr int SERVER_PORT = 8787;
constexpr int OWNER = 0;
constexpr int JOINER = 1;
constexpr int RELAYED = 2;  // direct UDP between edges blocked

std::string endpoint() {
  return "http://" + NetnsLab::supernode_ip() + ":" + std::to_string(SERVER_PORT);
}

struct Member {
  int index = 0;
  pid_t pid = -1;  // the unshare wrapper; its exit status is the CLI's
  int input = -1;
  std::string log;
};

class CliE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetnsLab::unavailable())
      GTEST_SKIP() << *why;
    members_.reserve(4);  // start_cli hands out references
    lab_ = std::make_unique<NetnsLab>(3);
    lab_->spawn(lab_->hub(), {SUPERNODE_BIN, "-p", "7654", "-f"}, {}, "supernode.log");
    start_server();
    block_direct_udp(RELAYED);
  }

  // The server on the fixed port and the same database file every time, each run with a log
  // of its own.
  void start_server() {
    server_logs_.push_back("server" + std::to_string(server_logs_.size() + 1) + ".log");
    const std::string& log = server_logs_.back();
    server_pid_ =
        lab_->spawn(lab_->hub(),
                    {SERVER_BIN, "--listen", NetnsLab::supernode_ip(), "--port", std::to_string(SERVER_PORT),
                     "--db", lab_->path("server.db"), "--supernode", NetnsLab::supernode_ip() + ":7654"},
                    {}, log);
    ASSERT_TRUE(eventually([&] { return server_log().find("listening") != std::string::npos; }, 10000))
        << server_log();
  }
  // A crash: no chance to close connections or to write anything more.
  void kill_server() { ASSERT_EQ(lab_->stop(server_pid_, SIGKILL, 10000), 128 + SIGKILL); }
  // What the server running now printed.
  std::string server_log() const { return lab_->log(server_logs_.back()); }

  void TearDown() override {
    for (auto& m : members_) {
      if (m.input >= 0)
        ::close(m.input);
    }
    if (HasFailure() && lab_) {
      for (auto& m : members_)
        std::cerr << "---- " << m.log << " ----\n" << lab_->log(m.log) << "\n";
      for (const auto& log : server_logs_)
        std::cerr << "---- " << log << " ----\n" << lab_->log(log) << "\n";
    }
    lab_.reset();  // kills every child, removes the namespaces
  }

  void block_direct_udp(int i) {
    const std::string sn = NetnsLab::supernode_ip();
    const std::string net = "10.210.0.0/24";
    for (const Args& rule : {Args{"iptables", "-A", "OUTPUT", "-p", "udp", "-d", sn, "-j", "ACCEPT"},
                             Args{"iptables", "-A", "OUTPUT", "-p", "udp", "-d", net, "-j", "DROP"},
                             Args{"iptables", "-A", "INPUT", "-p", "udp", "-s", sn, "-j", "ACCEPT"},
                             Args{"iptables", "-A", "INPUT", "-p", "udp", "-s", net, "-j", "DROP"}}) {
      ASSERT_EQ(lab_->exec(lab_->ns(i), rule).status, 0);
    }
  }

  Member& start_cli(int i, const Args& command) {
    Member m;
    m.index = i;
    m.log = "cli" + std::to_string(i) + ".log";
    Args argv = {"unshare",      "--pid",        "--fork",
                 "--mount-proc", "--kill-child", CLI_BIN,
                 "--json",       "--data-dir",   lab_->path("data" + std::to_string(i))};
    argv.insert(argv.end(), command.begin(), command.end());
    m.pid = lab_->spawn(lab_->ns(i), argv, {{"ORVANE_ENDPOINT", endpoint()}}, m.log, &m.input);
    members_.push_back(m);
    return members_.back();
  }

  std::vector<json> objects(const Member& m) const {
    std::vector<json> out;
    std::istringstream in(lab_->log(m.log));
    std::string line;
    while (std::getline(in, line)) {
      auto parsed = json::parse(line, nullptr, false);
      if (parsed.is_object())
        out.push_back(std::move(parsed));
    }
    return out;
  }
  std::vector<json> statuses(const Member& m) const {
    std::vector<json> out;
    for (auto& o : objects(m)) {
      if (o.value("event", "") == "status")
        out.push_back(std::move(o));
    }
    return out;
  }
  std::optional<json> last_status(const Member& m) const {
    auto all = statuses(m);
    return all.empty() ? std::nullopt : std::optional<json>(std::move(all.back()));
  }
  // Waits until the member's latest status satisfies `ok`.
  bool status_becomes(const Member& m, const std::function<bool(const json&)>& ok, int ms = 30000) {
    return eventually(
        [&] {
          const auto s = last_status(m);
          return s && ok(*s);
        },
        ms);
  }
  void type(const Member& m, const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(m.input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The CLI itself: the wrapper's one child.
  pid_t cli_pid(const Member& m) const {
    std::ifstream children("/proc/" + std::to_string(m.pid) + "/task/" + std::to_string(m.pid) + "/children");
    pid_t child = -1;
    children >> child;
    return child;
  }
  // The member's edge child, found through its interface's owner in the namespace.
  std::optional<pid_t> edge_pid(const Member& m) const {
    const RunResult r = run({"pgrep", "-P", std::to_string(cli_pid(m)), "-f", "edge"});
    std::istringstream in(r.output);
    pid_t pid = -1;
    if (in >> pid)
      return pid;
    return std::nullopt;
  }
  bool has_iface(int i) { return lab_->exec(lab_->ns(i), {"ip", "link", "show", "Orvane"}).status == 0; }
  bool pings(int from, const std::string& to) {
    return lab_->exec(lab_->ns(from), {"ping", "-c", "1", "-W", "2", "--", to}).status == 0;
  }

  std::unique_ptr<NetnsLab> lab_;
  std::vector<Member> members_;
  pid_t server_pid_ = -1;
  std::vector<std::string> server_logs_;
};

std::string member_path(const json& status, const std::string& ip) {
  for (const auto& m : status["members"]) {
    if (m["ip"] == ip)
      return m["path"].is_string() ? m["path"].get<std::string>() : "";
  }
  return "";
}
bool member_pinged(const json& status, const std::string& ip) {
  for (const auto& m : status["members"]) {
    if (m["ip"] == ip)
      return m["ping"].is_number();
  }
  return false;
}

bool has_member(const json& status, const std::string& ip) {
  for (const auto& m : status["members"]) {
    if (m["ip"] == ip)
      return true;
  }
  return false;
}

TEST_F(CliE2e, RoomsOverTheOverlayFromCreateToLeave) {
  // ---- create, then join by the printed code and by the invite link ----
  Member& owner = start_cli(OWNER, {"create"});
  ASSERT_TRUE(status_becomes(
      owner, [](const json& s) { return s["mesh"] == "up" && !s["code"].get<std::string>().empty(); }));
  const std::string code = last_status(owner)->at("code");
  Member& joiner = start_cli(JOINER, {"join", code});
  Member& relayed = start_cli(RELAYED, {"join", "https://orvane.net/j/" + code});
  std::map<int, std::string> ip;
  for (Member* m : {&owner, &joiner, &relayed}) {
    ASSERT_TRUE(status_becomes(*m, [](const json& s) {
      return s["mesh"] == "up" && s["members"].size() == 2;
    })) << m->log;
    ip[m->index] = last_status(*m)->at("ip");
  }

  // ---- pings and paths as each side sees them ----
  const std::map<std::pair<int, int>, std::string> expected_path = {
      {{OWNER, JOINER}, "P2P"},    {{JOINER, OWNER}, "P2P"},     {{OWNER, RELAYED}, "RELAY"},
      {{RELAYED, OWNER}, "RELAY"}, {{JOINER, RELAYED}, "RELAY"}, {{RELAYED, JOINER}, "RELAY"}};
  for (const auto& [pair, path] : expected_path) {
    const Member& from = members_[static_cast<std::size_t>(pair.first)];
    const std::string to = ip[pair.second];
    EXPECT_TRUE(status_becomes(
        from, [&](const json& s) { return member_path(s, to) == path && member_pinged(s, to); }, 40000))
        << from.log << " → " << to << " expected " << path;
  }

  // ---- ordinary ping and a broadcast across the overlay ----
  EXPECT_TRUE(pings(OWNER, ip[JOINER]));
  EXPECT_TRUE(pings(RELAYED, ip[OWNER]));
  ASSERT_EQ(lab_->exec(lab_->ns(JOINER), {"sysctl", "-w", "net.ipv4.icmp_echo_ignore_broadcasts=0"}).status,
            0);
  const RunResult broadcast =
      lab_->exec(lab_->ns(OWNER), {"ping", "-b", "-c", "3", "-W", "2", "100.64.255.255"});
  EXPECT_NE(broadcast.output.find("from " + ip[JOINER]), std::string::npos) << broadcast.output;

  // ---- the joiner's server connection drops: room and overlay stay ----
  ASSERT_EQ(lab_->exec(lab_->ns(JOINER), {"ss", "-K", "dst", NetnsLab::supernode_ip(), "dport", "=",
                                          std::to_string(SERVER_PORT)})
                .status,
            0);
  EXPECT_TRUE(status_becomes(
      joiner, [](const json& s) { return s["link"] != "online"; }, 10000));
  EXPECT_TRUE(status_becomes(
      joiner, [](const json& s) { return s["link"] == "online"; }, 30000));
  EXPECT_EQ(last_status(joiner)->at("code"), code);
  EXPECT_EQ(last_status(joiner)->at("mesh"), "up");
  EXPECT_TRUE(pings(JOINER, ip[OWNER]));

  // ---- the owner kicks the relayed member: its old key reaches nobody, the others get new ones ----
  const auto old_edge = edge_pid(relayed);
  ASSERT_TRUE(old_edge);
  std::string old_key;
  std::string old_community;
  {
    std::ifstream env("/proc/" + std::to_string(*old_edge) + "/environ");
    std::string var;
    while (std::getline(env, var, '\0'))
      if (var.rfind("N2N_KEY=", 0) == 0)
        old_key = var.substr(8);
    std::ifstream cmd("/proc/" + std::to_string(*old_edge) + "/cmdline");
    std::vector<std::string> args;
    while (std::getline(cmd, var, '\0'))
      args.push_back(var);
    for (std::size_t k = 0; k + 1 < args.size(); ++k)
      if (args[k] == "-c")
        old_community = args[k + 1];
  }
  ASSERT_FALSE(old_key.empty());
  const std::string relayed_uid = last_status(relayed)->at("uid");
  type(owner, "kick " + relayed_uid);
  EXPECT_EQ(lab_->stop(relayed.pid, 0, 20000), 7) << "kicked";
  EXPECT_FALSE(has_iface(RELAYED));
  std::string new_code;
  for (Member* m : {&owner, &joiner}) {
    EXPECT_TRUE(status_becomes(*m, [&](const json& s) {
      return s["code"] != code && s["mesh"] == "up" && s["members"].size() == 1 &&
             member_pinged(s, ip[m == &owner ? JOINER : OWNER]);
    })) << m->log;
    new_code = last_status(*m)->at("code");
  }
  EXPECT_EQ(last_status(owner)->at("code"),
            last_status(joiner)->at("code"));  // joiner driven after reconnect
  EXPECT_TRUE(pings(OWNER, ip[JOINER]));
  lab_->spawn(lab_->ns(RELAYED),
              {EDGE_BIN, "-c", old_community, "-A3", "-a", "static:" + ip[RELAYED] + "/16", "-l",
               NetnsLab::supernode_ip() + ":7654", "-d", "old0"},
              {{"N2N_KEY", old_key}}, "old_edge.log");
  ASSERT_TRUE(eventually([&] {
    return lab_->exec(lab_->ns(RELAYED), {"ip", "link", "show", "old0"}).status == 0;
  }));
  for (int k = 0; k < 3; ++k) {
    EXPECT_FALSE(pings(RELAYED, ip[OWNER]));
    EXPECT_FALSE(pings(RELAYED, ip[JOINER]));
  }

  // ---- Ctrl-C and a typed leave lower the mesh and remove the interface ----
  ASSERT_GT(cli_pid(joiner), 0);
  ::kill(cli_pid(joiner), SIGINT);
  EXPECT_EQ(lab_->stop(joiner.pid, 0, 20000), 0);
  EXPECT_FALSE(has_iface(JOINER));
  type(owner, "leave");
  EXPECT_EQ(lab_->stop(owner.pid, 0, 20000), 0);
  EXPECT_FALSE(has_iface(OWNER));
}

// The server crashes and comes back on the same port and database: both members are driven back
// into their room by the new process while their overlay stays as it was, and the invite code
// still lets a third member in.
TEST_F(CliE2e, MembersComeBackIntoTheirRoomAfterAServerRestart) {
  Member& owner = start_cli(OWNER, {"create"});
  ASSERT_TRUE(status_becomes(
      owner, [](const json& s) { return s["mesh"] == "up" && !s["code"].get<std::string>().empty(); }));
  const json created = *last_status(owner);
  const std::string code = created.at("code");
  const std::string room = created.at("room");
  Member& joiner = start_cli(JOINER, {"join", code});
  std::map<int, std::string> ip;
  std::map<int, std::string> uid;
  for (Member* m : {&owner, &joiner}) {
    ASSERT_TRUE(status_becomes(*m, [](const json& s) {
      return s["mesh"] == "up" && s["members"].size() == 1;
    })) << m->log;
    ip[m->index] = last_status(*m)->at("ip");
    uid[m->index] = last_status(*m)->at("uid");
  }
  ASSERT_TRUE(eventually([&] { return pings(OWNER, ip[JOINER]) && pings(JOINER, ip[OWNER]); }, 20000));
  const std::map<int, std::optional<pid_t>> edges = {{OWNER, edge_pid(owner)}, {JOINER, edge_pid(joiner)}};
  for (const auto& [i, pid] : edges)
    ASSERT_TRUE(pid) << "member " << i << " has no edge";

  // ---- the server dies: the members notice, their overlay does not ----
  std::map<int, std::size_t> seen_before_crash;
  for (Member* m : {&owner, &joiner})
    seen_before_crash[m->index] = statuses(*m).size();
  kill_server();
  for (Member* m : {&owner, &joiner})
    EXPECT_TRUE(status_becomes(
        *m, [](const json& s) { return s["link"] != "online"; }, 10000))
        << m->log;
  EXPECT_TRUE(pings(OWNER, ip[JOINER]));
  EXPECT_TRUE(pings(JOINER, ip[OWNER]));

  // ---- the same port and database: the room comes back, the members reconnect into it ----
  start_server();
  EXPECT_NE(server_log().find("restored 1 rooms"), std::string::npos) << server_log();
  for (Member* m : {&owner, &joiner}) {
    const std::string& other = ip[m->index == OWNER ? JOINER : OWNER];
    EXPECT_TRUE(eventually(
        [&] { return server_log().find("device " + uid[m->index] + " online") != std::string::npos; }, 30000))
        << m->log;
    EXPECT_TRUE(status_becomes(*m, [&](const json& s) {
      return s["link"] == "online" && s["room"] == room && s["code"] == code && has_member(s, other);
    })) << m->log;
  }

  // ---- the overlay was never lowered: same edges, no other mesh state, traffic flows ----
  for (Member* m : {&owner, &joiner}) {
    EXPECT_EQ(edge_pid(*m), edges.at(m->index)) << m->log;
    const auto all = statuses(*m);
    std::vector<std::string> meshes;
    for (std::size_t k = seen_before_crash[m->index]; k < all.size(); ++k)
      meshes.push_back(all[k]["mesh"]);
    EXPECT_THAT(meshes, ::testing::Each("up")) << m->log;
  }
  EXPECT_TRUE(pings(OWNER, ip[JOINER]));
  EXPECT_TRUE(pings(JOINER, ip[OWNER]));

  // ---- the code still works: a third member joins and everyone sees everyone ----
  Member& third = start_cli(RELAYED, {"join", code});
  ASSERT_TRUE(status_becomes(third, [&](const json& s) {
    return s["mesh"] == "up" && s["room"] == room && has_member(s, ip[OWNER]) && has_member(s, ip[JOINER]);
  })) << third.log;
  ip[RELAYED] = last_status(third)->at("ip");
  for (Member* m : {&owner, &joiner})
    EXPECT_TRUE(status_becomes(*m, [&](const json& s) {
      return s["members"].size() == 2 && has_member(s, ip[RELAYED]);
    })) << m->log;
  EXPECT_TRUE(eventually([&] { return pings(RELAYED, ip[OWNER]) && pings(OWNER, ip[RELAYED]); }, 20000));
  for (Member* m : {&owner, &joiner})
    EXPECT_EQ(edge_pid(*m), edges.at(m->index)) << m->log;
}

}  // namespace
}  // namespace orvane::edge::testing
