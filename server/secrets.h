#pragma once

// Randomness and secret handling for the server: every token, key and code comes from the
// operating system's generator through OpenSSL, and secrets are kept and compared as digests.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::server {

// `count` symbols drawn uniformly from `alphabet` (at most 256 symbols).
std::string random_text(std::string_view alphabet, std::size_t count);
// `bytes` random bytes as unpadded base64url.
std::string random_token(std::size_t bytes);
// Equality that takes the same time wherever the inputs differ (lengths are not secret).
bool same_secret(std::string_view a, std::string_view b);

inline constexpr std::string_view HEX_ALPHABET = "0123456789abcdef";
inline constexpr std::string_view LOWER_ALNUM = "abcdefghijklmnopqrstuvwxyz0123456789";

// Where rooms get their random values; tests substitute a scripted source.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::string text(std::string_view alphabet, std::size_t count) = 0;
};

class SystemRandom final : public RandomSource {
 public:
  std::string text(std::string_view alphabet, std::size_t count) override {
    return random_text(alphabet, count);
  }
};

}  // namespace orvane::server
