/*
 * Checks the command-line parsers: parse_edge_args takes the arguments and an optional key from
 * the environment, and returns either EdgeOptions or a UsageError with a reason.
 * parse_supernode_args does the same for the supernode. The tests edit copies of CLIENT, a
 * complete valid command line, and expect each single change to succeed or fail with a one-line
 * reason.
 */
#include "edge/engine/options.h"

#include <gtest/gtest.h>

namespace orvane::edge {
namespace {

using Args = std::vector<std::string>;

// Index 6 is the value following -l, which BracketedIpv6Supernode replaces. The list has no -k, so
// the key must come from the environment argument.
const Args CLIENT = {"-c", "room1",   "-A3", "-a", "static:100.64.0.9/16", "-l", "sn.example:7654",
                     "-d", "orvane0", "-E",  "-f"};

TEST(EdgeOptions, ClientCommandLineWithKeyFromEnvironment) {
  // key_from_env is expected to be true because no -k is present.
  auto r = parse_edge_args(CLIENT, std::string("hunter2"));
  ASSERT_TRUE(std::holds_alternative<EdgeOptions>(r));
  const auto& o = std::get<EdgeOptions>(r);
  EXPECT_EQ(o.community, "room1");
  EXPECT_EQ(o.key, "hunter2");
  EXPECT_TRUE(o.key_from_env);
  EXPECT_EQ(ip4_to_string(o.ip4), "100.64.0.9");
  EXPECT_EQ(o.prefix, 16);
  EXPECT_EQ(o.supernode_host, "sn.example");
  EXPECT_EQ(o.supernode_port, 7654);
  EXPECT_EQ(o.iface, "orvane0");
  EXPECT_TRUE(o.accept_multicast);
  EXPECT_FALSE(o.force_relay);
  EXPECT_EQ(o.mgmt_port, EDGE_MGMT_PORT);
}

TEST(EdgeOptions, BracketedIpv6Supernode) {
  Args a = CLIENT;
  // The brackets are stripped from the stored host, and the port after them is still parsed.
  a[6] = "[2001:db8:210::1]:7654";
  auto r = parse_edge_args(a, std::string("k"));
  ASSERT_TRUE(std::holds_alternative<EdgeOptions>(r));
  EXPECT_EQ(std::get<EdgeOptions>(r).supernode_host, "2001:db8:210::1");
  EXPECT_EQ(std::get<EdgeOptions>(r).supernode_port, 7654);
}

TEST(EdgeOptions, OptionalSettings) {
  // -a without a static: tag or prefix falls back to DEFAULT_PREFIX. There is no -E, so
  // accept_multicast is expected false, and -S1 is expected to set force_relay.
  Args a = {"-c",  "r",
            "-k",  "cmdline",
            "-a",  "10.1.2.3",
            "-l",  "1.2.3.4:5",
            "-d",  "t0",
            "-x",  "1",
            "-t",  "6000",
            "-p",  "7000",
            "-I",  "my box",
            "-S1", "-v",
            "-m",  "02:00:00:00:00:07"};
  auto r = parse_edge_args(a, std::string("env"));
  ASSERT_TRUE(std::holds_alternative<EdgeOptions>(r));
  const auto& o = std::get<EdgeOptions>(r);
  EXPECT_EQ(o.key, "cmdline") << "-k wins over the environment";
  EXPECT_FALSE(o.key_from_env);
  EXPECT_EQ(o.prefix, DEFAULT_PREFIX);
  EXPECT_EQ(o.mgmt_port, 6000);
  EXPECT_EQ(o.local_port, 7000);
  EXPECT_EQ(o.desc, "my box");
  EXPECT_TRUE(o.force_relay);
  EXPECT_TRUE(o.verbose);
  EXPECT_FALSE(o.accept_multicast);
  ASSERT_TRUE(o.mac);
  EXPECT_EQ(mac_to_string(*o.mac), "02:00:00:00:00:07");
}

TEST(EdgeOptions, BadUsageIsRefusedWithOneLineReasonWithoutTheKey) {
  // Erases the option together with its `values` following arguments. For example, without("-c",
  // 1) drops both "-c" and "room1".
  auto without = [](const std::string& opt, int values) {
    Args a = CLIENT;
    auto it = std::find(a.begin(), a.end(), opt);
    a.erase(it, it + 1 + values);
    return a;
  };
  // Appends to the complete line. Each appended bad value must be refused even though CLIENT
  // already holds a valid one for the same option.
  auto with = [](Args extra) {
    Args a = CLIENT;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // Replaces the option token itself, as in "-A3" becoming "-A2".
  auto replaced = [](const std::string& opt, const std::string& value) {
    Args a = CLIENT;
    auto it = std::find(a.begin(), a.end(), opt);
    *it = value;
    return a;
  };
  struct Case {
    const char* what;
    Args args;
    std::optional<std::string> env;
    std::string reason_has;
  };
  // reason_has is a substring the reason must contain. A missing environment key (nullopt) and an
  // empty one are both refused.
  const Case cases[] = {
      {"no community", without("-c", 1), "k", "community"},
      {"no supernode", without("-l", 1), "k", "supernode"},
      {"no interface", without("-d", 1), "k", "interface"},
      {"no address", without("-a", 1), "k", "address"},
      {"no key", CLIENT, std::nullopt, "key"},
      {"empty env key", CLIENT, std::string(), "key"},
      {"other cipher", replaced("-A3", "-A2"), "k", "AES"},
      {"unknown option", with({"-Q"}), "k", "unknown option"},
      {"dhcp address", with({"-a", "dhcp:0.0.0.0"}), "k", "static"},
      {"bad prefix", with({"-a", "static:10.0.0.1/33"}), "k", "prefix"},
      {"bad supernode port", with({"-l", "host:99999"}), "k", "port"},
      {"supernode without port", with({"-l", "host"}), "k", "HOST:PORT"},
      {"IPv6 supernode without brackets", with({"-l", "2001:db8::1:7654"}), "k", "brackets"},
      {"bracketed supernode without port", with({"-l", "[2001:db8::1]"}), "k", "[IPv6]:PORT"},
      {"bracketed name", with({"-l", "[sn.example]:7654"}), "k", "IPv6"},
      {"missing value", with({"-t"}), "k", "needs"},
      {"long interface", with({"-d", "abcdefghijklmnop"}), "k", "interface"},
      {"group MAC", with({"-m", "01:00:5e:00:00:01"}), "k", "MAC"},
      {"empty -k", with({"-k", ""}), "k", "key"},
  };
  for (const Case& c : cases) {
    auto r = parse_edge_args(c.args, c.env);
    ASSERT_TRUE(std::holds_alternative<UsageError>(r)) << c.what;
    const std::string& reason = std::get<UsageError>(r).reason;
    EXPECT_NE(reason.find(c.reason_has), std::string::npos) << c.what << ": " << reason;
    // The reason must stay on one line.
    EXPECT_EQ(reason.find('\n'), std::string::npos) << c.what;
  }
  // The key is given with -k and followed by an unknown option, so the refusal must not echo the
  // key back.
  auto r = parse_edge_args(with({"-k", "s3cr3t-key", "-Z"}), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<UsageError>(r));
  EXPECT_EQ(std::get<UsageError>(r).reason.find("s3cr3t"), std::string::npos);
}

TEST(SupernodeOptions, Parses) {
  // "-t5700" tests the form where the value is attached to the option.
  auto r = parse_supernode_args({"-p", "9000", "-f", "-t5700", "-v"});
  ASSERT_TRUE(std::holds_alternative<SupernodeOptions>(r));
  EXPECT_EQ(std::get<SupernodeOptions>(r).port, 9000);
  EXPECT_EQ(std::get<SupernodeOptions>(r).mgmt_port, 5700);
  // With no arguments at all, both ports take their defaults.
  auto d = parse_supernode_args({});
  EXPECT_EQ(std::get<SupernodeOptions>(d).port, SUPERNODE_PORT);
  EXPECT_EQ(std::get<SupernodeOptions>(d).mgmt_port, SUPERNODE_MGMT_PORT);
  // A missing value, port 0, a non-numeric port and an option the supernode does not take are all
  // refused. bad[0] names the case in the failure message.
  for (Args bad : {Args{"-p"}, Args{"-p", "0"}, Args{"-p", "x"}, Args{"-k", "x"}}) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(parse_supernode_args(bad))) << bad[0];
  }
}

}  // namespace
}  // namespace orvane::edge
