// The management port's text protocol: "r TAG CMD" requests, one JSON object per reply datagram.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::edge {

constexpr std::size_t MAX_MGMT_REQUEST = 512;
constexpr std::size_t MAX_MGMT_DATAGRAM = 2048;  // receive buffer; longer requests are refused
constexpr std::size_t MAX_MGMT_TAG = 64;

struct MgmtRequest {
  std::string tag;
  std::string cmd;
};

// Either a request, or the error word to answer with (and the tag, when one could be read).
struct MgmtParse {
  std::optional<MgmtRequest> request;
  std::string error;
  std::optional<std::string> tag;
};

MgmtParse parse_mgmt_request(std::string_view datagram);

// Builds one single-line JSON object with members in insertion order.
class JsonLine {
 public:
  JsonLine& str(std::string_view key, std::string_view value);
  JsonLine& num(std::string_view key, std::int64_t value);
  JsonLine& boolean(std::string_view key, bool value);
  std::string done() const { return body_ + "}"; }

 private:
  void key(std::string_view k);
  std::string body_ = "{";
};

std::string json_escape(std::string_view s);

std::string mgmt_begin(const std::string& tag, const std::string& cmd);
std::string mgmt_end(const std::string& tag, const std::string& cmd);
std::string mgmt_error(const std::optional<std::string>& tag, std::string_view error);
// The reply to a well-formed request for a command this daemon does not know.
std::string mgmt_unknown(const std::string& tag, const std::string& cmd);
// A row starts as {"_tag":TAG,"_type":"row"; the caller adds its members.
JsonLine mgmt_row(const std::string& tag);

}  // namespace orvane::edge
