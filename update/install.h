#pragma once

// From a verified download to a launched installation. The file lives in a private per-user
// directory inside the temporary directory (created 0700, refused when it is a link or someone
// else's), is never created through a link, and is verified again right before it is copied
// or launched: a file that no longer verifies is never run.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/install_platform.h"
#include "update/manifest.h"

namespace orvane::update {

inline constexpr const char* SETUP_PREFIX = "Orvane-setup-";
inline constexpr const char* LINUX_SIBLING = ".Orvane-update.AppImage";
// Set in the environment of a copy restarted after an update: it starts while this copy still
// holds the single-instance lock, so it waits longer for it.
inline constexpr const char* RESTART_MARK = "ORVANE_RESTARTED";
inline const std::vector<std::string> INSTALLER_SWITCHES = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"};

// A downloaded file that passed verify, with the manifest it passed against.
struct ReadyUpdate {
  std::filesystem::path path;
  nlohmann::json manifest;
};

// "Orvane-setup-{version}{suffix}", or none when the version would not keep it a plain file
// name (a separator, a parent reference, a control character, empty).
std::optional<std::string> setup_file_name(const std::string& version, const std::string& suffix);

// The worker's collaborators; tests pass stand-ins for the network.
struct UpdateSteps {
  std::function<std::optional<nlohmann::json>()> check;  // check_for_update
  std::function<bool(const std::string& url, const std::filesystem::path& dest)> download;
  std::function<bool(const std::filesystem::path&, const nlohmann::json&)> verify;
  std::function<void(const std::string&)> log;
};

// The real steps: this build's manifest URL and key.
UpdateSteps system_update_steps();

// Check, download into `dir` (unless a file there already verifies), verify. The verified file,
// or none; every failure is a log line at most. Never throws.
std::optional<ReadyUpdate> find_update(const UpdateSteps& steps, const std::filesystem::path& dir,
                                       const std::string& suffix = download_suffix());

// Whether `update.path` is still a regular file (not a link) that verifies against its manifest.
bool still_verified(const ReadyUpdate& update,
                    const std::function<bool(const std::filesystem::path&, const nlohmann::json&)>& verify);

// The Linux replacement: re-verify, copy to the sibling beside `target` (created afresh, 0755),
// rename it over `target`, start `target` with the restart mark set. False with `error` on any
// failure; `target` is untouched until the rename.
bool replace_and_restart(
    const ReadyUpdate& update, const std::filesystem::path& target,
    const std::function<bool(const std::filesystem::path&, const nlohmann::json&)>& verify,
    const Starter& start, std::string& error);

// The Windows launch: re-verify, then start the installer with INSTALLER_SWITCHES.
bool launch_installer(const ReadyUpdate& update,
                      const std::function<bool(const std::filesystem::path&, const nlohmann::json&)>& verify,
                      const Starter& start, std::string& error);

}  // namespace orvane::update
