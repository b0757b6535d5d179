/*
 * Parses management requests of the form "r TAG CMD" and builds the single-line JSON replies.
 * parse_mgmt_request checks length and characters, splits on spaces, and returns either a request
 * or an error word together with whatever tag it could read. JsonLine appends members to a string
 * that starts as "{", and the mgmt_* helpers build begin, end, error and row objects with the tag
 * first.
 */
#include "edge/engine/mgmt.h"

namespace orvane::edge {
namespace {

bool is_token_char(char c) {
  return c > ' ' && c < 127;
}

// Runs of spaces separate words, so leading, trailing or repeated spaces give no empty words; the
// views point into s.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ')
      ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ')
      ++i;
    if (i > start)
      words.push_back(s.substr(start, i - start));
  }
  return words;
}

}  // namespace

MgmtParse parse_mgmt_request(std::string_view d) {
  MgmtParse out;
  // The length is checked before trailing newlines are stripped, so 511 characters followed by
  // CRLF (513 bytes) are refused.
  if (d.size() > MAX_MGMT_REQUEST) {
    out.error = "badreq";
    return out;
  }
  while (!d.empty() && (d.back() == '\n' || d.back() == '\r'))
    d.remove_suffix(1);
  for (char c : d) {
    if (c != ' ' && !is_token_char(c)) {
      out.error = "badreq";
      return out;
    }
  }
  const auto words = split_words(d);
  // The tag is read before the other checks so that a short or write request still echoes it; a
  // tag over 64 bytes is never kept, which makes the request bad.
  if (words.size() >= 2 && words[1].size() <= MAX_MGMT_TAG)
    out.tag = std::string(words[1]);
  // Words after the third are ignored, e.g. "r 7 peers extra" gives tag "7" and cmd "peers".
  if (words.size() < 3 || words[0].size() != 1 || !out.tag) {
    out.error = "badreq";
    return out;
  }
  if (words[0] != "r") {
    out.error = words[0] == "w" ? "readonly" : "badreq";
    return out;
  }
  out.request = MgmtRequest{*out.tag, std::string(words[2])};
  return out;
}

std::string json_escape(std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Control bytes and anything outside ASCII are escaped, so the line is always valid
        // JSON whatever bytes a peer put in its description.
        if (c < 0x20 || c >= 0x7f) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

void JsonLine::key(std::string_view k) {
  // body_ is only "{" until the first member, so commas go only between members.
  if (body_.size() > 1)
    body_ += ',';
  body_ += '"';
  body_ += json_escape(k);
  body_ += "\":";
}

JsonLine& JsonLine::str(std::string_view k, std::string_view v) {
  key(k);
  body_ += '"';
  body_ += json_escape(v);
  body_ += '"';
  return *this;
}

JsonLine& JsonLine::num(std::string_view k, std::int64_t v) {
  key(k);
  body_ += std::to_string(v);
  return *this;
}

JsonLine& JsonLine::boolean(std::string_view k, bool v) {
  key(k);
  body_ += v ? "true" : "false";
  return *this;
}

std::string mgmt_begin(const std::string& tag, const std::string& cmd) {
  return JsonLine().str("_tag", tag).str("_type", "begin").str("cmd", cmd).done();
}

std::string mgmt_end(const std::string& tag, const std::string& cmd) {
  return JsonLine().str("_tag", tag).str("_type", "end").str("cmd", cmd).done();
}

std::string mgmt_error(const std::optional<std::string>& tag, std::string_view error) {
  JsonLine j;
  if (tag)
    j.str("_tag", *tag);
  return j.str("_type", "error").str("error", error).done();
}

std::string mgmt_unknown(const std::string& tag, const std::string& cmd) {
  return JsonLine().str("_tag", tag).str("_type", "error").str("error", "unknowncmd").str("cmd", cmd).done();
}

JsonLine mgmt_row(const std::string& tag) {
  JsonLine j;
  j.str("_tag", tag).str("_type", "row");
  return j;
}

}  // namespace orvane::edge
