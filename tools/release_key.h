#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "update/crypto.h"

namespace orvane::tools {

// An Ed25519 release-signing private key, held by OpenSSL. Only the release tool has one;
// the client knows the public half alone.
class SigningKey {
 public:
  static SigningKey generate();
  // Reads a PKCS#8 PEM private key; throws std::runtime_error when it is not an Ed25519 key.
  static SigningKey from_pem(std::string_view pem);

  // The PKCS#8 PEM text. Secret: the caller wipes it once written.
  std::string private_pem() const;
  // The 32 raw bytes of the public key.
  update::Bytes public_key() const;
  // The 64-byte Ed25519 signature of `message`.
  update::Bytes sign(std::string_view message) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  explicit SigningKey(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace orvane::tools
