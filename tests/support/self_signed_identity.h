#pragma once

#include <string>

namespace orvane::testing {

// A certificate and its private key, PEM.
struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A fresh P-256 key and a self-signed certificate for 127.0.0.1 (also usable as its own CA).
TlsIdentity make_self_signed_identity();

}  // namespace orvane::testing
