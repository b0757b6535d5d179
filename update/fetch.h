#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/core/version.h"
#include "update/manifest.h"

// Blocking HTTP for the update worker: each call runs its own request in a local event loop on
// the calling thread, bounded by a hard time-out. Needs a QCoreApplication in the process; without
// one every call fails. Only http and https URLs are fetched; https verifies the certificate.
namespace orvane::update {

inline constexpr std::chrono::milliseconds MANIFEST_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds DOWNLOAD_TIMEOUT{120000};
inline constexpr std::size_t DOWNLOAD_CHUNK = 65536;

// GETs and parses the manifest. Any JSON value is returned as it is; a failed request, a status
// of 400 or above, a time-out or a body that is not JSON: none. Never throws.
std::optional<nlohmann::json> fetch_manifest(const std::string& url = MANIFEST_URL,
                                             std::chrono::milliseconds timeout = MANIFEST_TIMEOUT) noexcept;

// Streams `url` into `dest` (created or truncated once the server answers below 400), writing
// in chunks of DOWNLOAD_CHUNK as they arrive. True only when the whole body was written: a
// status of 400 or above, a time-out, a body shorter than announced or a write failure give
// false. A partly written file stays at `dest`; verify rejects it. Never throws.
bool download(const std::string& url, const std::filesystem::path& dest,
              std::chrono::milliseconds timeout = DOWNLOAD_TIMEOUT) noexcept;

// The manifest when it offers a version newer than `current`, else none. Tests the version only:
// a downloaded installer must still pass verify. Throws ManifestError for a manifest that is
// neither empty nor a JSON object.
std::optional<nlohmann::json> check_for_update(std::string_view current = APP_VERSION,
                                               const std::string& url = manifest_url(),
                                               std::chrono::milliseconds timeout = MANIFEST_TIMEOUT);

}  // namespace orvane::update
