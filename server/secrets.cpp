/*
 * Produces the server's random text and tokens and compares secrets. fill_random draws every byte
 * from OpenSSL's RAND_bytes and throws std::runtime_error if it fails. random_text maps pooled
 * bytes onto an alphabet, and random_token packs bytes six bits at a time into base64url.
 */
#include "server/secrets.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace orvane::server {

namespace {

void fill_random(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) {
    throw std::runtime_error("random generator failed");
  }
}

}  // namespace

std::string random_text(std::string_view alphabet, std::size_t count) {
  if (alphabet.empty() || alphabet.size() > 256) {
    throw std::invalid_argument("alphabet must hold 1 to 256 symbols");
  }
  // Rejection sampling keeps every symbol equally likely for any alphabet size.
  const unsigned limit = 256U - (256U % alphabet.size());
  std::string out;
  out.reserve(count);
  std::array<unsigned char, 64> pool{};
  std::size_t used = pool.size();
  while (out.size() < count) {
    if (used == pool.size()) {
      fill_random(pool.data(), pool.size());
      used = 0;
    }
    const unsigned value = pool[used++];
    // Bytes at or above limit are dropped. With 36 symbols, limit is 252, so 252 to 255 are
    // skipped and each symbol keeps exactly 7 byte values. A 16- or 256-symbol alphabet drops
    // none.
    if (value < limit) {
      out.push_back(alphabet[value % alphabet.size()]);
    }
  }
  return out;
}

std::string random_token(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  fill_random(raw.data(), raw.size());
  static constexpr std::string_view B64URL =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char byte : raw) {
    buffer = (buffer << 8U) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(B64URL[(buffer >> static_cast<unsigned>(bits)) & 0x3FU]);
    }
  }
  // Leftover bits are zero-padded on the right into one last symbol, with no '=': 32 bytes give 42
  // full symbols plus 4 bits, so 43 characters.
  if (bits > 0) {
    out.push_back(B64URL[(buffer << static_cast<unsigned>(6 - bits)) & 0x3FU]);
  }
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvane::server
