/*
 * Holds an Ed25519 private key for the release tool: it generates one or loads one from PEM,
 * writes it back out as PEM, exports the raw public key and signs messages. The EVP_PKEY is owned
 * by SigningKey through a unique_ptr. The file-local deleters free each BIO and digest context on
 * every exit path, including throws. Loading refuses encrypted files, text over 1 MiB and keys of
 * any other type, all with a std::runtime_error.
 */
#include "tools/release_key.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace orvane::tools {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Never ask on a terminal for a pass phrase: an encrypted key file is simply refused.
int no_pass_phrase(char*, int, int, void*) {
  // Returning -1 from the pass-phrase callback makes PEM_read_bio_PrivateKey fail on an encrypted
  // key instead of asking for a pass phrase.
  return -1;
}

}  // namespace

SigningKey SigningKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr)
    throw std::runtime_error("Ed25519 key generation failed");
  return SigningKey(key);
}

SigningKey SigningKey::from_pem(std::string_view pem) {
  // The 1 MiB (0x100000) cap keeps the length within int for BIO_new_mem_buf. Oversized text gets
  // the same message as a bad key.
  if (pem.size() > 0x100000)
    throw std::runtime_error("not an Ed25519 private key (PEM)");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio)
    throw std::runtime_error("out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr);
  if (key == nullptr)
    throw std::runtime_error("not an Ed25519 private key (PEM)");
  // The key is wrapped before the type check so that the throw below still frees it.
  SigningKey result(key);
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    throw std::runtime_error("not an Ed25519 private key (PEM)");
  }
  return result;
}

std::string SigningKey::private_pem() const {
  // Secure-heap memory BIO, so OpenSSL's own copy is wiped too.
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot encode the private key");
  }
  char* data = nullptr;
  // BIO_get_mem_data only points into the BIO's buffer, so the string has to be copied before the
  // BIO is freed at return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0 || data == nullptr)
    throw std::runtime_error("cannot encode the private key");
  return std::string(data, static_cast<std::size_t>(size));
}

update::Bytes SigningKey::public_key() const {
  update::Bytes raw(update::ED25519_PUBLIC_KEY_BYTES);
  std::size_t size = raw.size();
  // A raw Ed25519 public key is 32 bytes; any other reported size counts as failure.
  if (EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size) != 1 || size != raw.size()) {
    throw std::runtime_error("cannot read the public key");
  }
  return raw;
}

update::Bytes SigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  update::Bytes sig(update::ED25519_SIGNATURE_BYTES);
  std::size_t size = sig.size();
  // Ed25519 signs in one shot with a null digest: a single EVP_DigestSign over the whole message
  // with no update calls. The result must be exactly 64 bytes.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      size != sig.size()) {
    throw std::runtime_error("signing failed");
  }
  return sig;
}

}  // namespace orvane::tools
