#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/core/settings.h"
#include "client/modules/endpoints.h"

namespace orvane {

// This device's identity: a `uid` and a `device_token` handed out once by POST /register and
// kept in "identity.json" (keys `uid` then `device_token`, owner-only) in the data directory.
// The token is written nowhere else and never printed or logged.
//
// Registration runs a QNetworkAccessManager in a local event loop on the calling thread: the
// process needs a QCoreApplication. https bases are verified against the system's trusted
// certificates; the whole request is bounded by `timeout`.
class Identity {
 public:
  static constexpr std::chrono::milliseconds REGISTER_TIMEOUT{10'000};
  static constexpr const char* DEFAULT_API_BASE = settings::API_BASE_URL;

  // `api_base` loses its trailing "/"; when `endpoints` is given, its api_base wins. `dir` is
  // the data directory (profile_dir() by default); it is created only when saving.
  explicit Identity(std::string api_base = DEFAULT_API_BASE,
                    std::shared_ptr<const Endpoints> endpoints = nullptr,
                    std::optional<std::filesystem::path> dir = std::nullopt,
                    std::chrono::milliseconds timeout = REGISTER_TIMEOUT);

  [[nodiscard]] std::string api_base() const;
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::optional<std::string> uid() const;
  [[nodiscard]] std::optional<std::string> device_token() const;

  // True when the file held a non-empty uid and token. A missing or damaged file (not UTF-8,
  // not JSON, not an object, members missing or not text) gives false; an unreadable one
  // (no permission, a directory in its place) throws.
  bool load();
  // Writes the held pair; throws when the directory or the file cannot be written.
  void save();
  // Obtains a new pair from the server and saves it; throws std::runtime_error with a
  // description (never containing the token) on any failure.
  void register_device();
  // The token, loading or registering first when none is held; registration failures throw.
  std::string ensure();

 private:
  bool load_locked();
  void save_locked();
  void register_locked();

  std::string own_base_;
  std::shared_ptr<const Endpoints> endpoints_;
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::chrono::milliseconds timeout_;
  // Callers are meant to take turns (the receive thread); the lock makes overlapping calls
  // safe anyway, and two callers of ensure() then share one registration.
  mutable std::mutex mutex_;
  std::optional<std::string> uid_;
  std::optional<std::string> token_;
};

}  // namespace orvane
