#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/core/settings.h"
#include "client/core/version.h"
#include "common/version.h"
#include "update/release_platform.h"

namespace orvane::update {

// The release-signing public key the client trusts: standard base64 of 32 raw Ed25519 bytes.
inline constexpr const char* PUBLIC_KEY_B64 = settings::RELEASE_PUBLIC_KEY;

inline constexpr const char* WINDOWS_MANIFEST_PATH = "/dl/latest.json";
inline constexpr const char* LINUX_MANIFEST_PATH = "/dl/latest-linux.json";

// The manifest base followed by the platform's manifest path.
std::string manifest_url(std::string_view base = settings::MANIFEST_BASE_URL,
                         ReleasePlatform platform = this_platform());

// The Windows manifest, the default of fetch_manifest.
inline const std::string MANIFEST_URL = manifest_url(settings::MANIFEST_BASE_URL, ReleasePlatform::WINDOWS);

// ".AppImage" on Linux, ".exe" elsewhere.
std::string download_suffix(ReleasePlatform platform = this_platform());

// The bytes the release is signed over: the version, one line feed, the 64 hex digits.
std::string signing_message(std::string_view version, std::string_view sha256_hex);

// The manifest object with its members in their documented order.
nlohmann::ordered_json make_manifest(const std::string& version, const std::string& url,
                                     const std::string& sha256_hex, const std::string& sig_b64);

// True only when the file's SHA-256 equals the manifest's `sha256` (exact text) and the
// manifest's `sig` is a valid signature over `version` and that hash under `public_key_b64`.
// An empty key, a manifest that is not an object, a missing or non-text member, an unreadable
// file, bad base64 or a wrong length: false. Never throws.
bool verify(const std::filesystem::path& installer_path, const nlohmann::json& manifest,
            std::string_view public_key_b64 = PUBLIC_KEY_B64) noexcept;

// Parses a manifest body as JSON of any kind; none when it is not JSON. Never throws.
std::optional<nlohmann::json> parse_manifest(std::string_view body) noexcept;

// Thrown by offered_update (and so check_for_update) for a manifest that is neither empty nor a
// JSON object.
class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The update check's version rule (common/version.h), measured against this build by default.
inline bool is_newer(std::string_view remote_version, std::string_view current = APP_VERSION) {
  return orvane::is_newer(remote_version, current);
}

// The decision of check_for_update on a fetched manifest: the manifest when its `version`
// (text; "" when absent or not text) is newer than `current`, else none. Empty values (null,
// false, 0, "", [], {}) give none; any other value that is not an object throws ManifestError.
std::optional<nlohmann::json> offered_update(const std::optional<nlohmann::json>& manifest,
                                             std::string_view current = APP_VERSION);

}  // namespace orvane::update
