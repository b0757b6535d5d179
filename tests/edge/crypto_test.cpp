/*
 * Exercises the edge crypto layer: community keys derived from a secret and a community name, and
 * per-sender session keys derived from that key with a MAC and session number. It also covers GCM
 * sealing under a caller-supplied counter with header bytes as associated data. A replay window
 * decides which counters a receiver still takes. A session key feeds GcmKey, whose seal and open
 * must agree on key, counter and header.
 */
#include "edge/engine/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::edge {
namespace {

const Mac A{0x02, 1, 2, 3, 4, 5};
const Mac B{0x02, 1, 2, 3, 4, 6};

// Turns a string's characters into bytes for use as AAD and plaintext.
std::vector<std::uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// Derivation is deterministic, and changing any one input changes the key: secret, name, MAC or
// session number. The session key also differs from the community key it came from.
TEST(Crypto, KeysDependOnEveryInput) {
  const auto base = derive_community_key("secret", "room").bytes();
  EXPECT_EQ(derive_community_key("secret", "room").bytes(), base);
  EXPECT_NE(derive_community_key("secret2", "room").bytes(), base);
  EXPECT_NE(derive_community_key("secret", "room2").bytes(), base);
  const SecretKey ck = derive_community_key("secret", "room");
  const auto s = derive_session_key(ck, A, 1).bytes();
  EXPECT_NE(s, base);
  EXPECT_NE(derive_session_key(ck, B, 1).bytes(), s);
  EXPECT_NE(derive_session_key(ck, A, 2).bytes(), s);
  EXPECT_EQ(derive_session_key(ck, A, 1).bytes(), s);
}

TEST(Crypto, SealOpensOnlyWithSameKeyCounterAndHeader) {
  GcmKey key(derive_session_key(derive_community_key("k", "c"), A, 1));
  GcmKey other(derive_session_key(derive_community_key("k2", "c"), A, 1));
  const auto aad = bytes("header-bytes");
  const auto plain = bytes("an ethernet frame, more or less");
  // The output holds the ciphertext, as long as the plaintext, followed by the tag.
  std::vector<std::uint8_t> sealed(plain.size() + GCM_TAG_LEN);
  key.seal(42, aad, plain, sealed.data());
  // The leading plain.size() bytes must differ from the plaintext, so the frame was really
  // encrypted.
  EXPECT_NE(std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + plain.size()), plain);

  std::vector<std::uint8_t> out(plain.size());
  ASSERT_TRUE(key.open(42, aad, sealed, out.data()));
  EXPECT_EQ(out, plain);

  const auto other_aad = bytes("header-bytez");
  EXPECT_FALSE(key.open(43, aad, sealed, out.data())) << "other counter";
  EXPECT_FALSE(key.open(42, other_aad, sealed, out.data())) << "other header";
  EXPECT_FALSE(other.open(42, aad, sealed, out.data())) << "other key";
  // A buffer shorter than one tag cannot carry a tag and must be refused.
  EXPECT_FALSE(key.open(42, aad, ByteView(sealed.data(), GCM_TAG_LEN - 1), out.data())) << "short";
  // Sealing is deterministic per counter, and differs between counters.
  std::vector<std::uint8_t> again(sealed.size()), next(sealed.size());
  key.seal(42, aad, plain, again.data());
  key.seal(43, aad, plain, next.data());
  // Same key, counter, header and plaintext give identical bytes, so only the counter varies the
  // output here.
  EXPECT_EQ(again, sealed);
  EXPECT_NE(next, sealed);
}

TEST(Crypto, ReplayWindow) {
  struct Step {
    std::uint64_t counter;
    bool fresh;
  };
  const std::uint64_t W = ReplayWindow::SIZE;
  // A counter a full window or more behind the highest accepted one is stale. After W + 10,
  // counter 11 is W - 1 behind and fresh, while 10 is exactly W behind and stale. After the jump
  // to 5 * W, the window takes 4 * W + 1 but not 4 * W.
  const std::vector<Step> steps = {
      {5, true},
      {5, false},
      {3, true},  // reordering inside the window
      {3, false},
      {4, true},
      {W + 10, true},
      {11, true},
      {10, false},  // 10 is exactly one window behind
      {W + 10, false},
      {W + 9, true},
      {5 * W, true},
      {W + 9, false},
      {5 * W - W + 1, true},
      {5 * W - W, false},
  };
  // Advancing by less than a window clears what it skips: 1025 and 1 share a bit.
  const std::vector<Step> short_moves = {
      {1, true},     {2, true},   {3, true},    {4, true},   {5, true},    {6, true},    {7, true},
      {8, true},     {9, true},   {10, true},   {600, true}, {1030, true}, {1025, true}, {1030, false},
      {1025, false}, {601, true}, {600, false}, {6, false},  {7, false},   {11, true},
  };
  // In the second table, the move from 600 to 1030 clears only the slots it skips. So 7, accepted
  // earlier and outside those slots, stays stale. Counter 6 has fallen out of the window, and 11,
  // never accepted, is fresh.
  for (const auto* table : {&steps, &short_moves}) {
    ReplayWindow w;
    for (const Step& s : *table) {
      EXPECT_EQ(w.fresh(s.counter), s.fresh) << s.counter;
      // fresh is asked twice, so it must not change state. accept runs only on fresh counters, so
      // stale steps never move the window.
      if (w.fresh(s.counter))
        w.accept(s.counter);
    }
  }
  // A window that vouches for everything up to a counter takes only what comes after it.
  const ReplayWindow remembered = ReplayWindow::all_seen_up_to(5000);
  EXPECT_FALSE(remembered.fresh(5000));
  EXPECT_FALSE(remembered.fresh(4999));
  EXPECT_TRUE(remembered.fresh(5001));
}

}  // namespace
}  // namespace orvane::edge
