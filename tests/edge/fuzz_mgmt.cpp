// Fuzz harness: any management request; every reply line must be one valid JSON object.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "edge/engine/edge_engine.h"
#include "edge/engine/mgmt.h"
#include "edge/engine/supernode_engine.h"
#include "tests/edge/fuzz_engines.h"

namespace {

using namespace orvane::edge;

using fuzz::NullEdgeIo;
using fuzz::NullSupernodeIo;

// Aborts, which the fuzzer reports as a crash, when a reply has no lines, when a line holds a raw
// newline, or when a line is not a JSON object with "_type"; parsing with exceptions off turns bad
// JSON into a non-object value, so it fails the same check.
void check_lines(const std::vector<std::string>& lines) {
  if (lines.empty())
    std::abort();
  for (const auto& l : lines) {
    if (l.find('\n') != std::string::npos)
      std::abort();
    const auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_object() || !j.contains("_type"))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static NullEdgeIo edge_io;
  static NullSupernodeIo sn_io;
  // Built once and never freed, so engine state carries over from one fuzz input to the next.
  static EdgeEngine* edge = new EdgeEngine(fuzz::edge_config(), edge_io, 1, fuzz::EDGE_COOKIE);
  static SupernodeEngine supernode(sn_io, fuzz::supernode_secret());
  const std::string_view req(reinterpret_cast<const char*>(data), size);
  const MgmtParse p = parse_mgmt_request(req);
  // The parser must yield exactly one of a request or an error; both or neither aborts.
  if (p.request.has_value() == !p.error.empty())
    std::abort();
  // Every input reaches both engines, even when parsing failed, so error replies are checked too.
  check_lines(edge->management(req, Now{1, 1}));
  check_lines(supernode.management(req, Now{1, 1}));
  return 0;
}
