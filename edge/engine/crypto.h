// Keys and AES-256-GCM for sealed overlay packets.
// The community key never leaves a SecretKey derivation; derived keys are wiped on destruction.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string_view>

#include "edge/engine/codec.h"

struct evp_cipher_ctx_st;

namespace orvane::edge {

class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// HKDF-SHA256 over the community key, with the community name as salt.
SecretKey derive_community_key(std::string_view key, std::string_view community);
// One key per sender and session, so no two senders of a community ever share a nonce space.
SecretKey derive_session_key(const SecretKey& community_key, const Mac& sender, std::uint64_t session);

// HMAC-SHA256 of data under key, cut to 64 bits and never 0 (0 means "none" on the wire):
// cookies and claims that only the holder of the key can make.
std::uint64_t keyed_tag64(const SecretKey& key, ByteView data);

// AES-256-GCM under one key; the 96-bit nonce is the 64-bit packet counter, zero-padded.
class GcmKey {
 public:
  explicit GcmKey(const SecretKey& key);
  ~GcmKey();
  GcmKey(const GcmKey&) = delete;
  GcmKey& operator=(const GcmKey&) = delete;

  // Writes plain.size() + GCM_TAG_LEN bytes to out.
  void seal(std::uint64_t counter, ByteView aad, ByteView plain, std::uint8_t* out);
  // Writes sealed.size() - GCM_TAG_LEN bytes to out; false when the tag does not verify.
  bool open(std::uint64_t counter, ByteView aad, ByteView sealed, std::uint8_t* out);

 private:
  evp_cipher_ctx_st* enc_ = nullptr;
  evp_cipher_ctx_st* dec_ = nullptr;
};

// Sliding window over packet counters: each counter is accepted once; counters older than the
// window are refused.
class ReplayWindow {
 public:
  static constexpr std::uint64_t SIZE = 1024;
  // A window in which every counter up to highest counts as seen: what a receiver can still
  // vouch for once it has let go of a sender's full window.
  static ReplayWindow all_seen_up_to(std::uint64_t highest);
  std::uint64_t highest() const { return highest_; }
  bool fresh(std::uint64_t counter) const;
  void accept(std::uint64_t counter);

 private:
  std::uint64_t highest_ = 0;
  bool any_ = false;
  std::bitset<SIZE> seen_;
};

}  // namespace orvane::edge
