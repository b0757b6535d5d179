#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orvane {

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(std::span<const unsigned char> bytes);

// SHA-256 of `text` as 64 lower-case hexadecimal digits. Throws std::runtime_error when the
// library fails.
std::string sha256_hex(std::string_view text);

}  // namespace orvane
