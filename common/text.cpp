/*
 * Byte-level text helpers: UTF-8 repair, blank trimming, line splitting and UTF-8 path text.
 * sequence_length decides which byte runs valid_utf8 keeps.
 */
#include "common/text.h"

#include <cstdint>

namespace orvane {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
constexpr std::string_view SPACE = " \t\r\n\v\f";

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t sequence_length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const auto continuation = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0U) == 0x80U; };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80U) {
    return 1;
  }
  std::size_t length = 0;
  std::uint8_t low = 0x80U;
  std::uint8_t high = 0xBFU;  // bounds of the second byte (no overlongs, surrogates, > U+10FFFF)
  // Leads C0, C1 and F5–FF never start a valid sequence and fall to the final branch, as do stray
  // continuation bytes 80–BF.
  if (lead >= 0xC2U && lead <= 0xDFU) {
    length = 2;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    length = 3;
    low = lead == 0xE0U ? 0xA0U : 0x80U;
    high = lead == 0xEDU ? 0x9FU : 0xBFU;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    length = 4;
    low = lead == 0xF0U ? 0x90U : 0x80U;
    high = lead == 0xF4U ? 0x8FU : 0xBFU;
  } else {
    return 0;
  }
  // Checking the second byte against low..high also proves it is a continuation byte, since both
  // bounds lie within 80–BF; E0 80 80 is refused as overlong.
  if (s.size() < 2 || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!continuation(i)) {
      return 0;
    }
  }
  return length;
}

}  // namespace

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = sequence_length(bytes);
    // A bad start costs one byte and the next byte is tried afresh: E2 82 41 gives two U+FFFD and
    // then 'A'.
    if (length == 0) {
      out += REPLACEMENT;
      bytes.remove_prefix(1);
    } else {
      out += bytes.substr(0, length);
      bytes.remove_prefix(length);
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(SPACE);
  return text.substr(first, last - first + 1);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') {
      continue;
    }
    lines.emplace_back(text.substr(start, i - start));
    // A CR followed by LF counts as one break: "a\r\nb\n" gives a and b, while "a\n\nb" keeps the
    // empty middle line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
    }
    start = i + 1;
  }
  if (start < text.size()) {
    lines.emplace_back(text.substr(start));
  }
  return lines;
}

std::string path_utf8(const std::filesystem::path& path) {
  // u8string yields char8_t text, which is copied byte for byte into a std::string.
  const auto text = path.u8string();
  return {text.begin(), text.end()};
}

}  // namespace orvane
