/*
 * Provides the overlay's cryptography on OpenSSL. A shared key string and a community name pass
 * through HKDF-SHA256 to give a community key; that key plus a sender MAC and session number give
 * a per-sender session key. GcmKey keeps one AES-256-GCM encrypt context and one decrypt context,
 * each keyed once, and every seal or open supplies only a nonce built from the message counter.
 * keyed_tag64 gives a nonzero 64-bit HMAC tag, and ReplayWindow tracks which recent counters were
 * already accepted.
 */
#include "edge/engine/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace orvane::edge {
namespace {

// Returns 32 bytes, the AES-256 key size; it throws if HKDF cannot be fetched or the derivation
// fails.
std::array<std::uint8_t, 32> hkdf(ByteView ikm, ByteView salt, ByteView info) {
  std::array<std::uint8_t, 32> out{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf)
    throw std::runtime_error("HKDF unavailable");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The algorithm is freed right away because the context keeps its own reference to it.
  EVP_KDF_free(kdf);
  if (!ctx)
    throw std::runtime_error("HKDF unavailable");
  char digest[] = "SHA256";
  // OpenSSL wants non-const pointers; it does not write through them.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                           const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
                         OSSL_PARAM_construct_end()};
  const int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1)
    throw std::runtime_error("HKDF failed");
  return out;
}

ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void nonce_for(std::uint64_t counter, std::uint8_t (&iv)[12]) {
  // The nonce is 4 zero bytes followed by the counter big-endian, so counter 1 gives eleven zero
  // bytes then 01; nonces stay unique under a key only while no counter repeats.
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i)
    iv[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
}

EVP_CIPHER_CTX* make_ctx(const SecretKey& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The key is installed once here with no IV; seal and open later pass only an IV, and the cipher
  // and key stay in place.
  if (!ctx ||
      EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    throw std::runtime_error("AES-256-GCM unavailable");
  }
  return ctx;
}

}  // namespace

SecretKey::~SecretKey() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

SecretKey derive_community_key(std::string_view key, std::string_view community) {
  // The community name is the HKDF salt and a fixed label is the info, so one key string gives
  // unrelated keys in different communities.
  return SecretKey(hkdf(as_bytes(key), as_bytes(community), as_bytes("orvane edge community key")));
}

SecretKey derive_session_key(const SecretKey& community_key, const Mac& sender, std::uint64_t session) {
  // The session number, big-endian, is the salt and the sender MAC is appended to the info label,
  // so each sender and session pair gets its own key.
  std::uint8_t salt[8];
  for (int i = 0; i < 8; ++i)
    salt[i] = static_cast<std::uint8_t>(session >> (56 - 8 * i));
  std::string info = "orvane edge sender ";
  info.append(reinterpret_cast<const char*>(sender.data()), sender.size());
  return SecretKey(hkdf(community_key.bytes(), ByteView(salt, 8), as_bytes(info)));
}

GcmKey::GcmKey(const SecretKey& key) : enc_(make_ctx(key, true)) {
  try {
    // dec_ is made in the body so that a failure can free enc_; the destructor does not run when a
    // constructor throws.
    dec_ = make_ctx(key, false);
  } catch (...) {
    EVP_CIPHER_CTX_free(enc_);
    throw;
  }
}

GcmKey::~GcmKey() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

// out needs plain.size() + GCM_TAG_LEN bytes: the ciphertext first, then the 16-byte tag at out +
// plain.size().
void GcmKey::seal(std::uint64_t counter, ByteView aad, ByteView plain, std::uint8_t* out) {
  std::uint8_t iv[12];
  nonce_for(counter, iv);
  int len = 0;
  EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, iv);
  // Passing a null output authenticates the header as AAD without encrypting it.
  EVP_EncryptUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(enc_, out, &len, plain.data(), static_cast<int>(plain.size()));
  int tail = 0;
  EVP_EncryptFinal_ex(enc_, out + len, &tail);
  EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, GCM_TAG_LEN, out + plain.size());
}

bool GcmKey::open(std::uint64_t counter, ByteView aad, ByteView sealed, std::uint8_t* out) {
  // Anything shorter than a tag cannot be valid; an empty payload seals to exactly 16 bytes.
  if (sealed.size() < GCM_TAG_LEN)
    return false;
  const std::size_t n = sealed.size() - GCM_TAG_LEN;
  std::uint8_t iv[12];
  nonce_for(counter, iv);
  int len = 0;
  if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, iv) != 1)
    return false;
  if (EVP_DecryptUpdate(dec_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  // Plaintext is written to out before the tag is checked, so the caller must ignore out when open
  // returns false.
  if (EVP_DecryptUpdate(dec_, out, &len, sealed.data(), static_cast<int>(n)) != 1)
    return false;
  if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, GCM_TAG_LEN,
                          const_cast<std::uint8_t*>(sealed.data() + n)) != 1)
    return false;
  int tail = 0;
  // DecryptFinal succeeds only if the tag set above matches the one computed over the AAD and
  // ciphertext.
  return EVP_DecryptFinal_ex(dec_, out + len, &tail) == 1;
}

std::uint64_t keyed_tag64(const SecretKey& key, ByteView data) {
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.bytes().data(), static_cast<int>(key.bytes().size()), data.data(), data.size(),
            mac, &len))
    throw std::runtime_error("HMAC-SHA256 failed");
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = (v << 8) | mac[i];
  // Takes the first 8 HMAC bytes big-endian and maps 0 to 1, so a tag never equals the 0 that the
  // cookie and claim fields use for "none".
  return v == 0 ? 1 : v;
}

ReplayWindow ReplayWindow::all_seen_up_to(std::uint64_t highest) {
  ReplayWindow w;
  w.any_ = true;
  w.highest_ = highest;
  // Every bit is set, so afterwards only counters above highest count as fresh.
  w.seen_.set();
  return w;
}

bool ReplayWindow::fresh(std::uint64_t counter) const {
  if (!any_ || counter > highest_)
    return true;
  // Counters SIZE or more behind the highest are too old to track and count as replays.
  const std::uint64_t age = highest_ - counter;
  if (age >= SIZE)
    return false;
  // Counters SIZE apart share the slot counter % SIZE; the age test above ensures the slot holds
  // this counter's bit.
  return !seen_[counter % SIZE];
}

void ReplayWindow::accept(std::uint64_t counter) {
  // The first accepted counter starts the window.
  if (!any_) {
    any_ = true;
    highest_ = counter;
    seen_.reset();
  } else if (counter > highest_) {
    const std::uint64_t shift = counter - highest_;
    // A jump of SIZE or more leaves no old counter in range, so every slot clears; otherwise only
    // the skipped slots clear, so going from 100 to 103 clears 101 and 102.
    if (shift >= SIZE) {
      seen_.reset();
    } else {
      for (std::uint64_t c = highest_ + 1; c < counter; ++c)
        seen_[c % SIZE] = false;
    }
    highest_ = counter;
  }
  // Expects a counter that fresh() accepted; for a new highest this also overwrites the bit left
  // by counter - SIZE, which has just left the window.
  seen_[counter % SIZE] = true;
}

}  // namespace orvane::edge
