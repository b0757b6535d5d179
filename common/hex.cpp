/*
 * Renders bytes as lower-case hex, high nibble first (0xA5 becomes "a5"), and hashes text with
 * OpenSSL's SHA-256 into that form.
 */
#include "common/hex.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace orvane {

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out.push_back(DIGITS[b >> 4U]);
    out.push_back(DIGITS[b & 0x0FU]);
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  // EVP_MAX_MD_SIZE fits any digest; length comes back as 32 for SHA-256, giving 64 digits.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return to_hex(std::span(digest.data(), length));
}

}  // namespace orvane
