#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Thin wrappers over OpenSSL's EVP interface: nothing here implements a primitive itself.
namespace orvane::update {

using Bytes = std::vector<unsigned char>;

inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;
inline constexpr std::size_t SHA256_FILE_CHUNK = 1048576;

// Standard base64 with "=" padding.
std::string base64_encode(std::span<const unsigned char> bytes);

// Strict standard base64: only the 64 letters, a length that is a multiple of four, at most two
// "=" and only at the end, no blanks, and the canonical form (unused low bits zero). Anything
// else: none.
std::optional<Bytes> base64_decode(std::string_view text);

// SHA-256 of the file as 64 lowercase hexadecimal digits, read in chunks of SHA256_FILE_CHUNK.
// Throws std::runtime_error when the file cannot be opened or read.
std::string sha256_file(const std::filesystem::path& path);

// True only for a valid Ed25519 signature of `message` under the 32-byte raw `public_key`.
// Wrong lengths and every library failure answer false; never throws.
bool ed25519_verify(std::span<const unsigned char> public_key, std::string_view message,
                    std::span<const unsigned char> signature) noexcept;

}  // namespace orvane::update
