#include <gtest/gtest.h>

#include <map>

#include "server/server_config.h"

namespace orvane::server {
namespace {

TEST(Config, FlagsEnvironmentAndRefusals) {
  std::map<std::string, std::string> env;
  const EnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  auto r =
      parse_config({"--listen", "127.0.0.1", "--port", "0", "--db", ":memory:", "--supernode",
                    "127.0.0.1:7654", "--room-size=3", "--owner-grace", "0.25", "--min-version", "0.7.0"},
                   lookup);
  ASSERT_TRUE(r.config) << r.error;
  EXPECT_EQ(r.config->listen, "127.0.0.1");
  EXPECT_EQ(r.config->port, 0);
  EXPECT_EQ(r.config->db, ":memory:");
  EXPECT_EQ(r.config->rooms.supernode, "127.0.0.1:7654");
  EXPECT_EQ(r.config->rooms.room_size, 3U);
  EXPECT_EQ(r.config->rooms.owner_grace, std::chrono::milliseconds(250));
  EXPECT_EQ(r.config->hub.min_version, "0.7.0");
  EXPECT_TRUE(r.config->routes.admin_token.empty());

  // The environment fills what the flags leave out; a flag wins.
  env = {{"ORVANE_SERVER_SUPERNODE", "sn.example:9"},
         {"ORVANE_SERVER_ADMIN_TOKEN", "t0k"},
         {"ORVANE_SERVER_PORT", "9000"},
         {"ORVANE_SERVER_IP_POOL", "100.64.4.0/24"}};
  r = parse_config({"--port", "9001"}, lookup);
  ASSERT_TRUE(r.config) << r.error;
  EXPECT_EQ(r.config->rooms.supernode, "sn.example:9");
  EXPECT_EQ(r.config->routes.admin_token, "t0k");
  EXPECT_EQ(r.config->port, 9001);
  EXPECT_EQ(r.config->rooms.pool.first, 1024U);

  env.clear();
  EXPECT_TRUE(parse_config({"--help"}, lookup).help);
  const std::vector<std::vector<std::string>> refused = {
      {},  // no supernode
      {"--supernode", "nohost"},
      {"--supernode", "host:0"},
      {"--supernode", "host:70000"},
      {"--supernode", "h:1", "--port", "65536"},
      {"--supernode", "h:1", "--port", "-1"},
      {"--supernode", "h:1", "--room-size", "0"},
      {"--supernode", "h:1", "--frame-window", "0"},
      {"--supernode", "h:1", "--member-grace", "nan"},
      {"--supernode", "h:1", "--ip-pool", "10.0.0.0/8"},
      {"--supernode", "h:1", "--min-version", "new"},
      {"--supernode", "h:1", "--cert", "c.pem"},
      {"--supernode", "h:1", "--bogus", "1"},
      {"--supernode", "h:1", "stray"},
      {"--supernode"},
  };
  for (const auto& args : refused) {
    const auto result = parse_config(args, lookup);
    EXPECT_FALSE(result.config) << ::testing::PrintToString(args);
    EXPECT_FALSE(result.error.empty());
  }
  EXPECT_EQ(env_name("ip-pool"), "ORVANE_SERVER_IP_POOL");
  EXPECT_NE(usage().find("ORVANE_SERVER_ADMIN_TOKEN"), std::string::npos);
}

}  // namespace
}  // namespace orvane::server
