/*
 * Drives an update from manifest to a launched program. find_update asks the injected check step
 * for a manifest and turns its version into a plain file name. It then reuses a file in `dir` that
 * already verifies, or creates the file afresh, downloads into it and verifies it, returning a
 * ReadyUpdate of path and manifest. replace_and_restart and launch_installer each run
 * still_verified on that ReadyUpdate again before acting, so the check is repeated wherever the
 * bytes are used. system_update_steps binds the steps to the real fetch, download, verify and
 * stdout logging.
 */
#include "update/install.h"

#include <fstream>
#include <iostream>
#include <system_error>

#include "update/fetch.h"

namespace orvane::update {

std::optional<std::string> setup_file_name(const std::string& version, const std::string& suffix) {
  // Refuses names that could leave the directory: "", "." and any ".." anywhere, so "1..2" is
  // refused as well as "../x".
  if (version.empty() || version == "." || version.find("..") != std::string::npos) {
    return std::nullopt;
  }
  // Bytes are read as unsigned char so UTF-8 bytes of 0x80 and above pass; only separators, ':'
  // and bytes below 0x20 or equal to 0x7F fail. For example "1.2.3" with ".exe" gives
  // "Orvane-setup-1.2.3.exe".
  for (unsigned char c : version) {
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) {
      return std::nullopt;
    }
  }
  return SETUP_PREFIX + version + suffix;
}

UpdateSteps system_update_steps() {
  // Each lambda calls the free function with its default arguments, so the manifest URL, time-outs
  // and public key are those of this build.
  return UpdateSteps{
      .check = [] { return check_for_update(); },
      .download = [](const std::string& url,
                     const std::filesystem::path& dest) { return download(url, dest); },
      .verify = [](const std::filesystem::path& path,
                   const nlohmann::json& manifest) { return verify(path, manifest); },
      .log = [](const std::string& line) { std::cout << line << std::endl; },
  };
}

std::optional<ReadyUpdate> find_update(const UpdateSteps& steps, const std::filesystem::path& dir,
                                       const std::string& suffix) {
  // log is optional in UpdateSteps; an empty function drops the line instead of throwing
  // bad_function_call.
  const auto log = [&](const std::string& line) {
    if (steps.log) {
      steps.log(line);
    }
  };
  // One try covers every step: check can throw ManifestError and JSON access can throw, and each
  // ends as one log line and none.
  try {
    const std::optional<nlohmann::json> manifest = steps.check();
    if (!manifest) {
      return std::nullopt;
    }
    const auto version = manifest->find("version");
    // A missing or non-text version becomes "", which setup_file_name refuses, so such a manifest
    // ends quietly with no download.
    const auto name = setup_file_name(
        version != manifest->end() && version->is_string() ? version->get<std::string>() : "", suffix);
    if (!name) {
      return std::nullopt;
    }
    const std::filesystem::path dest = dir / *name;
    ReadyUpdate ready{dest, *manifest};
    // A file left by an earlier run that still verifies against this manifest is returned without
    // downloading; a stale or altered file falls through and is replaced.
    if (still_verified(ready, steps.verify)) {
      return ready;  // downloaded by an earlier run
    }
    const auto url = manifest->find("url");
    if (url == manifest->end() || !url->is_string()) {
      log("[update] worker: в манифесте нет адреса загрузки");
      return std::nullopt;
    }
    std::string error;
    // The file is created before the download so that dest is a new regular file made by this
    // process and not an existing link.
    if (!create_fresh_file(dest, error)) {
      log("[update] worker: " + error);
      return std::nullopt;
    }
    // A failed download returns none without a log line; a partial file stays in `dir` and fails
    // the reuse check on the next run.
    if (!steps.download(url->get<std::string>(), dest)) {
      return std::nullopt;
    }
    // The same ReadyUpdate is checked again, now against the bytes just written.
    if (!still_verified(ready, steps.verify)) {
      log("[update] подпись не прошла — обновление отклонено");
      return std::nullopt;
    }
    return ready;
  } catch (const std::exception& e) {
    log(std::string("[update] worker: ") + e.what());
    return std::nullopt;
  }
}

bool still_verified(const ReadyUpdate& update,
                    const std::function<bool(const std::filesystem::path&, const nlohmann::json&)>& verify) {
  std::error_code ec;
  // symlink_status does not follow links, so a link at the path is not a regular file and verify
  // is never called on it; an error such as a missing file also gives false.
  const auto status = std::filesystem::symlink_status(update.path, ec);
  return !ec && std::filesystem::is_regular_file(status) && verify(update.path, update.manifest);
}

namespace {

bool copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to,
                        std::string& error) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) {
    error = "не удалось скопировать " + from.string() + " в " + to.string();
    return false;
  }
  // The whole input buffer is streamed into out; the flush makes a buffered write failure show in
  // out's state before the test.
  out << in.rdbuf();
  out.flush();
  // in.bad() catches a read error partway through; reaching end of file is not an error here.
  if (!out || in.bad()) {
    error = "не удалось записать " + to.string();
    return false;
  }
  return true;
}

}  // namespace

bool replace_and_restart(
    const ReadyUpdate& update, const std::filesystem::path& target,
    const std::function<bool(const std::filesystem::path&, const nlohmann::json&)>& verify,
    const Starter& start, std::string& error) {
  if (!still_verified(update, verify)) {
    error = "файл обновления больше не проходит проверку: " + update.path.string();
    return false;
  }
  // The copy sits in target's own directory, so the rename below stays on one filesystem and
  // replaces target in one step.
  const ReadyUpdate sibling{target.parent_path() / LINUX_SIBLING, update.manifest};
  // create_fresh_file removes any old sibling and makes a new file, so the copy never writes
  // through a link.
  if (!create_fresh_file(sibling.path, error) || !copy_file_contents(update.path, sibling.path, error)) {
    return false;
  }
  // The bytes that take the program's place are the ones checked, not just their source.
  if (!still_verified(sibling, verify)) {
    std::error_code ignored;
    // The rejected copy is removed so it does not remain beside target; an error from that removal
    // is not reported.
    std::filesystem::remove(sibling.path, ignored);
    error = "копия обновления не прошла проверку";
    return false;
  }
  std::error_code ec;
  using std::filesystem::perms;
  // replace sets exactly owner rwx, group r-x and others r-x, 0755; nofollow acts on the sibling
  // itself.
  std::filesystem::permissions(
      sibling.path,
      perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec,
      std::filesystem::perm_options::replace | std::filesystem::perm_options::nofollow, ec);
  if (ec) {
    error = "chmod " + sibling.path.string() + ": " + ec.message();
    return false;
  }
  // target is untouched up to here; after this step it holds the new program.
  std::filesystem::rename(sibling.path, target, ec);
  if (ec) {
    error = "rename " + target.string() + ": " + ec.message();
    return false;
  }
  // The restarted copy gets RESTART_MARK=1 and no arguments; a failed start reports false although
  // target is already replaced.
  if (!start(target, {}, {{RESTART_MARK, "1"}})) {
    error = "не удалось запустить " + target.string();
    return false;
  }
  return true;
}

bool launch_installer(const ReadyUpdate& update,
                      const std::function<bool(const std::filesystem::path&, const nlohmann::json&)>& verify,
                      const Starter& start, std::string& error) {
  // The file is checked again because it may have changed since find_update returned.
  if (!still_verified(update, verify)) {
    error = "файл обновления больше не проходит проверку: " + update.path.string();
    return false;
  }
  // start does not wait, so true means only that the installer was started.
  if (!start(update.path, INSTALLER_SWITCHES, {})) {
    error = "не удалось запустить " + update.path.string();
    return false;
  }
  return true;
}

}  // namespace orvane::update
