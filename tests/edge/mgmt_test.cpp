/*
 * Checks the management request parser and the JSON line builder. Well-formed requests give their
 * tag and command, while malformed ones give the expected error. Built lines stay single, valid
 * JSON whatever bytes their strings hold.
 */
#include "edge/engine/mgmt.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane::edge {
namespace {

TEST(Mgmt, ParsesRequests) {
  struct Case {
    std::string text;
    std::optional<std::string> tag, cmd;
    std::string error;
  };
  // Repeated spaces, a trailing CR/LF and words after the command are accepted; "w" gives
  // "readonly" rather than "badreq"; an embedded NUL, an over-long tag and an over-long request
  // are rejected.
  const Case cases[] = {
      {"r orvane edges\n", "orvane", "edges", ""},
      {"r 1 supernodes\r\n", "1", "supernodes", ""},
      {"r  t   packetstats extra", "t", "packetstats", ""},
      {"r t", std::nullopt, std::nullopt, "badreq"},
      {"x t edges", std::nullopt, std::nullopt, "badreq"},
      {"w t edges", std::nullopt, std::nullopt, "readonly"},
      {"rr t edges", std::nullopt, std::nullopt, "badreq"},
      {"", std::nullopt, std::nullopt, "badreq"},
      {std::string("r t\0 edges", 10), std::nullopt, std::nullopt, "badreq"},
      {"r " + std::string(MAX_MGMT_TAG + 1, 'a') + " edges", std::nullopt, std::nullopt, "badreq"},
      {"r t " + std::string(MAX_MGMT_REQUEST, 'e'), std::nullopt, std::nullopt, "badreq"},
  };
  for (const Case& c : cases) {
    const MgmtParse p = parse_mgmt_request(c.text);
    // A case with a command expects a request; a case without one expects no request and the
    // listed error.
    if (c.cmd) {
      ASSERT_TRUE(p.request) << c.text;
      EXPECT_EQ(p.request->tag, *c.tag);
      EXPECT_EQ(p.request->cmd, *c.cmd);
    } else {
      EXPECT_FALSE(p.request) << c.text;
      EXPECT_EQ(p.error, c.error) << c.text;
    }
  }
}

TEST(Mgmt, JsonLinesStayValidForAnyText) {
  // Holds a quote, a backslash, a newline, a control byte, a two-byte UTF-8 sequence and an
  // embedded NUL, appended separately so std::string keeps it.
  const std::string nasty = std::string("q\"uo\\te\nnew\x01line\xc3\xa9") + '\0' + "end";
  const std::string line = JsonLine().str("desc", nasty).num("n", -5).boolean("b", true).done();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["n"], -5);
  EXPECT_EQ(j["b"], true);
  // The escaped newline comes back as a real one after parsing.
  EXPECT_EQ(j["desc"].get<std::string>().substr(0, 9), "q\"uo\\te\nn");
  // Keys keep insertion order, as the readers of these rows see them.
  const std::string row = mgmt_row("t").str("mode", "p2p").done();
  EXPECT_EQ(row, R"({"_tag":"t","_type":"row","mode":"p2p"})");
  EXPECT_EQ(nlohmann::json::parse(mgmt_error(std::nullopt, "badreq"))["error"], "badreq");
  // An error with no tag carries no "_tag" key.
  EXPECT_FALSE(nlohmann::json::parse(mgmt_error(std::nullopt, "badreq")).contains("_tag"));
}

}  // namespace
}  // namespace orvane::edge
