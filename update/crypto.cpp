/*
 * Wraps OpenSSL EVP behind small functions. unique_ptr deleters free contexts and keys on every
 * return and throw. base64_decode checks the letters and padding, decodes, and then re-encodes to
 * refuse any non-canonical form. sha256_file hashes a file in chunks. ed25519_verify checks
 * lengths before calling OpenSSL and answers false on any failure.
 */
#include "update/crypto.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "common/hex.h"

namespace orvane::update {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

bool is_base64_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string base64_encode(std::span<const unsigned char> bytes) {
  // The length is four characters per started group of three bytes: 5 bytes give 8 characters, and
  // empty input gives "".
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty())
    return out;
  // EVP_EncodeBlock takes an int length; larger inputs never occur for keys and signatures.
  if (bytes.size() > 0x3fffffff)
    throw std::length_error("base64 input too large");
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  // Example: "QUI=" (4 characters) passes, while any length of 5 is refused.
  if (text.size() % 4 != 0 || text.size() > 0x3fffffff)
    return std::nullopt;
  std::size_t padding = 0;
  // At most two trailing "=" are counted; a third stays in the body and fails the letter check.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!is_base64_letter(text[i]))
      return std::nullopt;
  }
  if (text.empty())
    return Bytes{};
  // Example: "QUI=" gets a 3-byte buffer, decodes to 3, and after dropping 1 padding byte is 2
  // bytes long.
  Bytes out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // The decoder must yield a full three bytes for every group.
  if (n < 0 || static_cast<std::size_t>(n) != out.size())
    return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(out.size() - padding);
  // Only one encoding per byte string: reject set bits hidden in the padding.
  if (base64_encode(out) != text)
    return std::nullopt;
  return out;
}

std::string sha256_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot open " + path.string());
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
  std::vector<char> chunk(SHA256_FILE_CHUNK);
  // The last, partial read still gets hashed, because gcount reports it even after EOF.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = in.gcount();
    if (got > 0 && EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(got)) != 1) {
      throw std::runtime_error("SHA-256 failed");
    }
  }
  // Leaving the loop without reaching end of file means a read error, not the end.
  if (in.bad() || !in.eof())
    throw std::runtime_error("cannot read " + path.string());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  // SHA-256 gives 32 bytes, so the result is 64 hex digits.
  return to_hex(std::span(digest.data(), size));
}

bool ed25519_verify(std::span<const unsigned char> public_key, std::string_view message,
                    std::span<const unsigned char> signature) noexcept {
  if (public_key.size() != ED25519_PUBLIC_KEY_BYTES || signature.size() != ED25519_SIGNATURE_BYTES) {
    return false;
  }
  // Malformed key bytes give a null key and end in false below.
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx)
    return false;
  // Ed25519 is verified in one shot, so no digest is given.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // Only 1 means valid; 0 and negative errors both answer false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace orvane::update
