/*
 * Checks that parse_config turns command-line flags and environment variables into a server
 * configuration, and that it refuses bad input with a non-empty error instead of a config. Each
 * test builds an EnvLookup over a local map, so the environment a call sees is whatever that map
 * holds at the moment of the call. The usage() and env_name() checks keep the documented flags and
 * variable names in step with what the parser accepts.
 */
#include <gtest/gtest.h>

#include <map>

#include "server/server_config.h"

namespace orvane::server {
namespace {

TEST(Config, FlagsEnvironmentAndRefusals) {
  std::map<std::string, std::string> env;
  // Captures env by reference, so reassigning or clearing env later changes what every following
  // parse_config call sees through this same lookup. A name that is absent yields nullopt rather
  // than an empty string.
  const EnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  // Both the separate-value form and the --name=value form are accepted. owner-grace is given in
  // decimal seconds, so 0.25 becomes 250 ms.
  auto r =
      parse_config({"--listen", "127.0.0.1", "--port", "0", "--db", ":memory:", "--supernode",
                    "127.0.0.1:7654", "--room-size=3", "--owner-grace", "0.25", "--min-version", "0.7.0"},
                   lookup);
  // ASSERT ends the test here if parsing failed, because every later line dereferences r.config.
  // The streamed error says why parsing failed.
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
  // Only the port is given as a flag, so 9001 beats the environment's 9000. Supernode, admin token
  // and pool come from the environment.
  r = parse_config({"--port", "9001"}, lookup);
  ASSERT_TRUE(r.config) << r.error;
  EXPECT_EQ(r.config->rooms.supernode, "sn.example:9");
  EXPECT_EQ(r.config->routes.admin_token, "t0k");
  EXPECT_EQ(r.config->port, 9001);
  EXPECT_EQ(r.config->rooms.pool.first, 1024U);

  env.clear();
  EXPECT_TRUE(parse_config({"--help"}, lookup).help);
  // Each command line must fail on its own. The cases are a missing or malformed supernode,
  // out-of-range ports, zero sizes, a non-numeric grace, a pool outside the overlay range, a bad
  // version string, --cert alone, an unknown flag, a stray word and a flag with no value.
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
  // A name maps to its variable by upper-casing it, turning dashes into underscores and adding the
  // ORVANE_SERVER_ prefix.
  EXPECT_EQ(env_name("ip-pool"), "ORVANE_SERVER_IP_POOL");
  EXPECT_NE(usage().find("ORVANE_SERVER_ADMIN_TOKEN"), std::string::npos);
}

TEST(Config, LimitsAndTrustedProxies) {
  std::map<std::string, std::string> env;
  const EnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  // --trusted-proxy appears twice, once in each flag form. Durations take decimal seconds, and the
  // per-address flags land in the *_source fields.
  auto r = parse_config({"--supernode",
                         "sn:1",
                         "--trusted-proxy",
                         "10.0.0.0/8",
                         "--trusted-proxy=::1",
                         "--max-connections",
                         "500",
                         "--max-connections-per-address",
                         "7",
                         "--header-timeout",
                         "1.5",
                         "--send-queue-bytes",
                         "65536",
                         "--dl-stall-timeout",
                         "4",
                         "--bad-join-limit",
                         "3",
                         "--bad-join-address-limit",
                         "9",
                         "--bad-join-window",
                         "60",
                         "--db-busy-timeout",
                         "0.1"},
                        lookup);
  ASSERT_TRUE(r.config) << r.error;
  const auto& c = *r.config;
  ASSERT_EQ(c.trusted_proxies.size(), 2U);  // repeatable: both kept
  EXPECT_TRUE(c.trusted_proxies[0].contains("10.9.9.9"));
  EXPECT_TRUE(c.trusted_proxies[1].contains("::1"));
  EXPECT_EQ(c.max_connections, 500U);
  EXPECT_EQ(c.max_connections_per_source, 7U);
  EXPECT_EQ(c.header_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(c.send_queue_bytes, 65536U);
  EXPECT_EQ(c.dl_stall_timeout, std::chrono::seconds(4));
  EXPECT_EQ(c.hub.bad_join_limit, 3U);
  EXPECT_EQ(c.hub.bad_join_source_limit, 9U);
  EXPECT_EQ(c.hub.bad_join_window, std::chrono::seconds(60));
  EXPECT_EQ(c.db_busy_timeout, std::chrono::milliseconds(100));

  // The environment form takes a comma-separated list, which gives one entry per range.
  env = {{"ORVANE_SERVER_TRUSTED_PROXY", "192.168.0.0/16,172.16.0.0/12"}};
  r = parse_config({"--supernode", "sn:1"}, lookup);
  ASSERT_TRUE(r.config) << r.error;
  EXPECT_EQ(r.config->trusted_proxies.size(), 2U);

  env.clear();
  // Each bad pair is appended to an otherwise valid command line, so a refusal can only come from
  // that flag. The pairs are host bits set below the prefix, a word that is no address, a 10-byte
  // queue, and a zero limit or timeout.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--trusted-proxy", "10.0.0.1/8"},
                                                               {"--trusted-proxy", "everyone"},
                                                               {"--send-queue-bytes", "10"},
                                                               {"--max-connections", "0"},
                                                               {"--header-timeout", "0"}}) {
    std::vector<std::string> args = {"--supernode", "sn:1"};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_FALSE(parse_config(args, lookup).config) << bad[0] << " " << bad[1];
  }
  // Every flag tested above must also appear in the help text.
  for (const char* flag : {"--max-connections", "--max-connections-per-address", "--header-timeout",
                           "--send-queue-bytes", "--dl-stall-timeout", "--trusted-proxy", "--bad-join-limit",
                           "--bad-join-address-limit", "--db-busy-timeout"}) {
    EXPECT_NE(usage().find(flag), std::string::npos) << flag;
  }
}

}  // namespace
}  // namespace orvane::server
