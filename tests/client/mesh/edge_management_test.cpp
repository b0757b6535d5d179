/*
 * Tests how replies from the edge daemon's UDP management port are split and parsed. json_objects
 * cuts text into its top-level JSON objects. read_edges_datagram turns the row objects of one
 * datagram into PeerInfo entries and returns whether it reached the end marker. query_edges sends
 * the edges request and gathers rows over several datagrams until that marker arrives or the
 * timeout passes.
 */
#include <gtest/gtest.h>

#include <random>

#include "client/mesh/edge_management.h"
#include "tests/client/mesh/edge_test_support.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeManagement;

// Markers that frame one edges reply; the row() objects go between them.
const std::string BEGIN = R"({"_tag":"orvane","_type":"begin","cmd":"edges"})";
const std::string END = R"({"_tag":"orvane","_type":"end","cmd":"edges"})";

// Builds one row with the given address and mode; the address may carry a prefix length, which
// parsing must strip.
std::string row(const std::string& ip, const std::string& mode) {
  return R"({"_tag":"orvane","_type":"row","mode":")" + mode + R"(","ip4addr":")" + ip +
         R"(","macaddr":"0a:00:00:00:00:03","last_seen":1765772400})";
}

TEST(JsonObjects, FindsEachTopLevelObjectWhateverTheLineBreaks) {
  struct Case {
    std::string text;
    std::vector<std::string> objects;
  };
  // Splitting must not depend on line breaks, must let an object span lines, and must ignore
  // braces and escaped quotes inside strings. Nesting is followed, text outside objects is skipped
  // and a trailing unclosed object is dropped.
  const std::vector<Case> cases = {
      {"{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"{\"a\":1}{\"b\":2}", {"{\"a\":1}", "{\"b\":2}"}},
      {"{\"a\":1,\n\"b\":2}\n", {"{\"a\":1,\n\"b\":2}"}},
      {"{\"s\":\"} { \\\" }\"}", {"{\"s\":\"} { \\\" }\"}"}},  // braces and quotes inside strings
      {"{\"o\":{\"x\":{}}}", {"{\"o\":{\"x\":{}}}"}},
      {"noise } here\n{\"a\":1}\ntrailing", {"{\"a\":1}"}},
      {"{\"a\":1}\n{\"cut\":", {"{\"a\":1}"}},  // an unclosed object at the end is dropped
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto found = json_objects(c.text);
    // Copied into std::string elements so the comparison works whatever element type json_objects
    // returns.
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()), c.objects) << c.text;
  }
}

TEST(ReadEdgesDatagram, ReadsRowsAndStopsAtEnd) {
  struct Case {
    std::string name;
    std::string datagram;
    std::vector<PeerInfo> peers;
    bool end;
  };
  // The n2n 3.x edge breaks some rows after "last_p2p" and "last_sent_query".
  const std::string broken_row =
      "{\"_tag\":\"orvane\",\"_type\":\"row\",\"mode\":\"p2p\",\"ip4addr\":\"100.64.0.5/16\",\n"
      "\"last_p2p\":1765772400,\n\"last_sent_query\":1765772399,\n\"last_seen\":1765772401}\n";
  const std::vector<Case> cases = {
      {"begin, two rows, end",
       BEGIN + "\n" + row("100.64.0.3/16", "pSp") + "\n" + row("100.64.0.4/16", "p2p") + "\n" + END + "\n",
       {{"100.64.0.3", false}, {"100.64.0.4", true}},
       true},
      {"a row broken across lines", broken_row + END, {{"100.64.0.5", true}}, true},
      {"rows without an address are left out",
       std::string(R"({"_type":"row","mode":"p2p"})"
                   "\n"
                   R"({"_type":"row","ip4addr":"","mode":"p2p"})"
                   "\n") +
           R"({"_type":"row","ip4addr":"/16","mode":"p2p"})"
           "\n" +
           row("100.64.0.6", "p2p"),
       {{"100.64.0.6", true}},
       false},
      {"other types and non-objects are skipped",
       "garbage\n[1,2]\n"
       R"({"_type":"supernode","ip4addr":"100.64.0.1"})"
       "\n" +
           row("100.64.0.7/24", "pSp") +
           "\n"
           R"({"ip4addr":"100.64.0.8"})",
       {{"100.64.0.7", false}},
       false},
      {"unknown modes count as relayed",
       row("100.64.0.9", "P2P") + row("100.64.0.10", ""),
       {{"100.64.0.9", false}, {"100.64.0.10", false}},
       false},
      {"rows after end are not read", END + "\n" + row("100.64.0.11", "p2p"), {}, true},
      {"undecodable bytes do not lose the row",
       R"({"_type":"row","ip4addr":"100.64.0.12","mode":"p2p","desc":"caf)"
       "\xE9"
       R"("})",
       {{"100.64.0.12", true}},
       false},
  };
  for (const auto& c : cases) {
    std::vector<PeerInfo> peers;
    EXPECT_EQ(read_edges_datagram(c.datagram, peers), c.end) << c.name;
    EXPECT_EQ(peers, c.peers) << c.name;
  }
}

// The first object is invalid JSON because its address is unquoted; the parser must skip it and
// still read the next row, and it returns false because no end marker came.
TEST(ReadEdgesDatagram, ResumesAfterAnInvalidObject) {
  std::vector<PeerInfo> peers;
  const std::string datagram = R"({"_type":"row","ip4addr":100.64.0.2})"
                               "\n" +
                               row("100.64.0.3", "p2p");
  EXPECT_FALSE(read_edges_datagram(datagram, peers));
  EXPECT_EQ(peers, (std::vector<PeerInfo>{{"100.64.0.3", true}}));
}

TEST(ReadEdgesDatagram, DamagedRepliesNeverThrowOrYieldMaskedAddresses) {
  const std::string reply =
      BEGIN + "\n" + row("100.64.0.3/16", "pSp") + "\n" + row("100.64.0.4/16", "p2p") + "\n" + END + "\n";
  std::mt19937 random(20261215);  // fixed seed: the same damage on every run
  for (int round = 0; round < 1000; ++round) {
    std::string damaged = reply;
    // One to eight edits per round. Each one overwrites a byte with any value, erases one to six
    // bytes, or inserts one of the JSON-significant characters in the literal.
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      // The reply is a few hundred bytes long, so at most 8 × 6 = 48 erased bytes can never empty
      // it, and the modulo never divides by zero.
      const auto at = random() % damaged.size();
      switch (random() % 3) {
        case 0:
          damaged[at] = static_cast<char>(random() % 256);
          break;
        case 1:
          damaged.erase(at, 1 + random() % 6);
          break;
        default:
          damaged.insert(at, 1, "{}\"\\/\n"[random() % 6]);
          break;
      }
    }
    std::vector<PeerInfo> peers;
    // Only two things are required of damaged input: no exception, and every peer kept has a
    // non-empty address with no prefix. Which rows survive is not checked.
    ASSERT_NO_THROW((void)read_edges_datagram(damaged, peers)) << damaged;
    for (const auto& peer : peers) {
      EXPECT_FALSE(peer.address.empty()) << damaged;
      EXPECT_EQ(peer.address.find('/'), std::string::npos) << damaged;
    }
  }
}

TEST(QueryEdges, GathersRowsOverSeveralDatagramsUntilEnd) {
  // Begin, two rows in one datagram, end, then one more row. The last row must not appear, which
  // shows query_edges stops at the end marker.
  FakeManagement daemon({BEGIN, row("100.64.0.3/16", "pSp") + "\n" + row("100.64.0.4/16", "p2p"), END,
                         row("100.64.0.99", "p2p")});
  const auto peers = query_edges(daemon.port(), 5s);
  EXPECT_EQ(daemon.request(), "r orvane edges\n");
  EXPECT_EQ(peers, (std::vector<PeerInfo>{{"100.64.0.3", false}, {"100.64.0.4", true}}));
}

TEST(QueryEdges, WithoutEndReturnsTheRowsOnceTheTimeoutPasses) {
  // No end datagram ever comes, so query_edges waits out the 200 ms and still returns the row it
  // got.
  FakeManagement daemon({BEGIN, row("100.64.0.3/16", "p2p")});
  EXPECT_EQ(query_edges(daemon.port(), 200ms), (std::vector<PeerInfo>{{"100.64.0.3", true}}));
}

TEST(QueryEdges, NothingListeningGivesAnEmptyList) {
  // Nothing listens on this port, and the result is an empty list rather than an exception.
  EXPECT_TRUE(query_edges(testing::closed_udp_port(), 1500ms).empty());
}

}  // namespace
}  // namespace orvane
