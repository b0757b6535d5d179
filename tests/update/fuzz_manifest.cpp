// Fuzz target: a manifest body as the server might send it, through everything the client does
// with it before a download: parsing, the update decision, the signature check, base64.

#include <openssl/evp.h>

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "update/crypto.h"
#include "update/manifest.h"

namespace {

using namespace orvane::update;

// A real installer file and a real public key, made once per process.
struct Fixture {
  std::filesystem::path installer;
  std::string public_key_b64;

  Fixture() {
    installer = std::filesystem::temp_directory_path() /
                ("orvane-fuzz-manifest-" + std::to_string(::getpid()) + ".bin");
    std::ofstream(installer, std::ios::binary) << "installer bytes";
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    Bytes raw(ED25519_PUBLIC_KEY_BYTES);
    std::size_t size = raw.size();
    if (key == nullptr || EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1)
      std::abort();
    EVP_PKEY_free(key);
    public_key_b64 = base64_encode(raw);
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove(installer, ignored);
  }
};

void check(bool condition) {
  if (!condition)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto manifest = parse_manifest(body);
  try {
    const auto offered = offered_update(manifest, "0.7.3");
    check(!offered || (offered->is_object() && offered == manifest));
  } catch (const ManifestError&) {
    check(manifest.has_value() && !manifest->is_object());
  }
  // Nobody without the private key made this manifest: it must never verify.
  if (manifest)
    check(!verify(fixture.installer, *manifest, fixture.public_key_b64));
  // The same body as a key or a signature: only canonical base64 decodes, and it round-trips.
  if (const auto decoded = base64_decode(body))
    check(base64_encode(*decoded) == body);
  return 0;
}
