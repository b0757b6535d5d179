/*
 * Tests the install side of updating: setup file names, the owner-only update directory,
 * find_update's cycle of check, download and verify, and the two ways a ready file is started,
 * launch_installer and replace_and_restart. Stand replaces the network and signature steps with
 * UpdateSteps closures that serve a fixed manifest and fixed bytes, count downloads and collect
 * log lines; verification is cut down to a hash comparison. The starters are stubs that record or
 * count starts, except in the last test, which runs a real probe program to show that a restarted
 * copy takes over the single-instance lock.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "ui/shell/single_instance.h"
#include "update/crypto.h"
#include "update/install.h"

namespace orvane::update {
namespace {

using orvane::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates before writing, so a shorter text fully replaces a longer file.
void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The hash half of verify; the signature half has its own suite.
bool hash_matches(const fs::path& path, const nlohmann::json& manifest) {
  // Any exception counts as a mismatch: sha256_file failing on a missing file or a directory, or
  // value() meeting a sha256 member that is not a string.
  try {
    return manifest.value("sha256", "") == sha256_file(path);
  } catch (const std::exception&) {
    return false;
  }
}

// The sha256 is taken from content written in a scratch directory that is removed on return. The
// url is never fetched, because Stand's download ignores it.
nlohmann::json manifest_for(const std::string& version, const std::string& content) {
  TempDir scratch;
  write(scratch.path() / "f", content);
  return {{"version", version},
          {"url", "http://127.0.0.1:1/setup"},
          {"sha256", sha256_file(scratch.path() / "f")}};
}

// Stand is a scripted update source; check returns manifest as it stands at the time of the call.
struct Stand {
  std::optional<nlohmann::json> manifest;
  std::string served;  // what a download writes
  int downloads = 0;
  std::vector<std::string> log;
  UpdateSteps steps() {
    // The closures capture this, so a Stand must outlive every use of the steps it returns.
    return {.check = [this] { return manifest; },
            .download =
                [this](const std::string&, const fs::path& dest) {
                  // Every download succeeds and writes served, so verification alone decides
                  // whether an update is offered.
                  ++downloads;
                  write(dest, served);
                  return true;
                },
            .verify = hash_matches,
            .log = [this](const std::string& line) { log.push_back(line); }};
  }
};

TEST(UpdateInstall, FileNamesStayPlainNames) {
  EXPECT_EQ(setup_file_name("0.8.0", ".AppImage"), "Orvane-setup-0.8.0.AppImage");
  // Empty text, dot-dot, a separator of either kind, a drive colon and a line feed are all
  // refused, so no version can make the name leave the update directory.
  for (const char* bad : {"", "../0.8", "0.8/x", "..\\x", "a\\b", "c:x", "0.8\n", ".."}) {
    EXPECT_EQ(setup_file_name(bad, ".exe"), std::nullopt) << bad;
  }
}

TEST(UpdateInstall, ThePrivateDirectoryIsOwnerOnlyAndRefusedOtherwise) {
  TempDir temp;
  std::string error;
  const auto dir = private_update_dir(temp.path(), error);
  ASSERT_TRUE(dir) << error;
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  // Only the owner bits are set: read, write and search for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  // A second call finds the existing directory and returns the same path.
  EXPECT_EQ(private_update_dir(temp.path(), error), dir) << "found again";

  // Open to others, a link in its place, someone else's: refused.
  fs::permissions(*dir, fs::perms::all);
  EXPECT_EQ(private_update_dir(temp.path(), error), std::nullopt);
  fs::remove(*dir);
  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  // A link to a directory that is itself owner-only is still refused, and the error must carry the
  // phrase the test expects for a link.
  fs::create_directory_symlink(elsewhere, *dir);
  EXPECT_EQ(private_update_dir(temp.path(), error), std::nullopt);
  EXPECT_NE(error.find("ссылка"), std::string::npos);
  fs::remove(*dir);
  // Changing a directory's owner needs root, so the foreign-owner case runs only as uid 0 and
  // gives the directory a different uid and gid.
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir(dir->c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir->c_str(), 65534, 65534), 0);
    EXPECT_EQ(private_update_dir(temp.path(), error), std::nullopt);
    EXPECT_NE(error.find("другому пользователю"), std::string::npos);
  }
}

TEST(UpdateInstall, DownloadsVerifiesAndReusesAVerifiedFile) {
  TempDir dir;
  Stand stand;
  // With no manifest nothing is offered and nothing is downloaded.
  EXPECT_EQ(find_update(stand.steps(), dir.path(), ".AppImage"), std::nullopt) << "no newer version";
  EXPECT_EQ(stand.downloads, 0);

  stand.manifest = manifest_for("0.9.0", "good");
  stand.served = "good";
  auto ready = find_update(stand.steps(), dir.path(), ".AppImage");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->path, dir.path() / "Orvane-setup-0.9.0.AppImage");
  EXPECT_EQ(stand.downloads, 1);
  // The second call reuses the file, which still verifies, so the download count stays at 1.
  ready = find_update(stand.steps(), dir.path(), ".AppImage");
  ASSERT_TRUE(ready);
  EXPECT_EQ(stand.downloads, 1) << "a file that still verifies is not downloaded again";

  // A file that fails is downloaded again; a download that fails too is no offer.
  write(ready->path, "tampered");
  // The tampered file fails verification, so find_update downloads again; the new bytes also fail.
  // That makes two downloads, no offer, and a rejection as the last log line.
  stand.served = "also bad";
  EXPECT_EQ(find_update(stand.steps(), dir.path(), ".AppImage"), std::nullopt);
  EXPECT_EQ(stand.downloads, 2);
  EXPECT_EQ(stand.log.back(), "[update] подпись не прошла — обновление отклонено");

  // A version that would leave the directory writes nothing.
  stand.manifest = manifest_for("../../etc/x", "good");
  // The name check comes before any download, so the count stays at 2.
  EXPECT_EQ(find_update(stand.steps(), dir.path(), ".AppImage"), std::nullopt);
  EXPECT_EQ(stand.downloads, 2);
}

TEST(UpdateInstall, ALinkPlantedAtTheFileNameIsNotFollowed) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  write(victim, "precious");
  fs::create_symlink(victim, dir.path() / "Orvane-setup-0.9.0.AppImage");
  Stand stand;
  stand.manifest = manifest_for("0.9.0", "good");
  stand.served = "good";
  // find_update replaces the planted link with a real file instead of writing through it, so
  // victim keeps its bytes.
  ASSERT_TRUE(find_update(stand.steps(), dir.path(), ".AppImage"));
  EXPECT_EQ(read(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "Orvane-setup-0.9.0.AppImage"));
}

// After find_update returns, the ready file is changed, swapped for a link or removed. Both launch
// paths must then refuse, leave the target unchanged and never call the starter.
TEST(UpdateInstall, AFileChangedOrSwappedAfterItsCheckIsNeverStarted) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& dir)> meddle;
  };
  const Case cases[] = {
      {"changed", [](const fs::path& file, const fs::path&) { write(file, "evil"); }},
      {"swapped for a link",
       [](const fs::path& file, const fs::path& dir) {
         write(dir / "evil", "good");  // even a link to matching bytes is refused
         fs::remove(file);
         fs::create_symlink(dir / "evil", file);
       }},
      {"removed", [](const fs::path& file, const fs::path&) { fs::remove(file); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Stand stand;
    stand.manifest = manifest_for("0.9.0", "good");
    stand.served = "good";
    const auto ready = find_update(stand.steps(), dir.path(), ".AppImage");
    ASSERT_TRUE(ready) << c.name;
    c.meddle(ready->path, dir.path());
    int starts = 0;
    // The stub only counts calls; any call would be a failure.
    const Starter starter = [&](const fs::path&, const std::vector<std::string>&, const auto&) {
      ++starts;
      return true;
    };
    std::string error;
    EXPECT_FALSE(launch_installer(*ready, hash_matches, starter, error)) << c.name;
    const fs::path target = dir.path() / "Orvane.AppImage";
    // The target is written only now, so the check below shows that the failed replace_and_restart
    // left it unchanged.
    write(target, "old");
    EXPECT_FALSE(replace_and_restart(*ready, target, hash_matches, starter, error)) << c.name;
    EXPECT_EQ(read(target), "old") << c.name;
    EXPECT_EQ(starts, 0) << c.name;
  }
}

// For a .exe, the launcher starts the file under its own name with the silent switches. The stub
// records the program name first, then the arguments.
TEST(UpdateInstall, TheInstallerGetsItsSilentSwitches) {
  TempDir dir;
  Stand stand;
  stand.manifest = manifest_for("0.9.0", "good");
  stand.served = "good";
  const auto ready = find_update(stand.steps(), dir.path(), ".exe");
  ASSERT_TRUE(ready);
  std::vector<std::string> seen;
  std::string error;
  ASSERT_TRUE(launch_installer(
      *ready, hash_matches,
      [&](const fs::path& program, const std::vector<std::string>& args, const auto&) {
        seen = args;
        seen.insert(seen.begin(), program.filename().string());
        return true;
      },
      error));
  EXPECT_EQ(seen, (std::vector<std::string>{"Orvane-setup-0.9.0.exe", "/VERYSILENT", "/SUPPRESSMSGBOXES",
                                            "/NORESTART"}));
}

// The AppImage is replaced in place and the new copy started; it gets past the lock that the
// closing copy still holds because the restart mark makes it wait.
TEST(UpdateInstall, TheAppImageIsReplacedAndTheRestartedCopyTakesTheLockOver) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path target = dir.path() / "Orvane.AppImage";
  write(target, "old");
  // The probe program's own bytes become the update, so the replaced target can run and its hash
  // matches the manifest.
  const std::string probe = read(ORVANE_RESTART_PROBE);
  Stand stand;
  stand.manifest = manifest_for("0.9.0", probe);
  stand.served = probe;
  const auto ready = find_update(stand.steps(), dir.path(), ".AppImage");
  ASSERT_TRUE(ready);

  // Takes the single-instance lock for data, as the closing copy would still hold it.
  auto held = shell::acquire_single_lock(data, shell::LOCK_WAIT, {});
  ASSERT_NE(held, nullptr);
  const fs::path result = dir.path() / "result";
  // replace_and_restart passes no arguments. This wrapper adds the data directory and result file
  // the probe needs and starts it for real, with whatever environment replace_and_restart passes.
  const Starter start_with_args = [&](const fs::path& program, const std::vector<std::string>& args,
                                      const std::vector<std::pair<std::string, std::string>>& env) {
    EXPECT_TRUE(args.empty());
    return system_starter()(program, {data.string(), result.string()}, env);
  };
  std::string error;
  ASSERT_TRUE(replace_and_restart(*ready, target, hash_matches, start_with_args, error)) << error;
  EXPECT_EQ(read(target), probe);
  // No LINUX_SIBLING file remains beside the target after the swap.
  EXPECT_FALSE(fs::exists(dir.path() / LINUX_SIBLING));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The replaced AppImage must be executable.
  EXPECT_EQ(st.st_mode & 0777, 0755U);
  // The closing copy lets go of the lock a little later, as it does after stopping the app.
  std::this_thread::sleep_for(300ms);
  // The lock is released only after the restarted copy is already running, so a copy that did not
  // wait would have failed to get it.
  held.reset();
  ASSERT_TRUE(orvane::testing::eventually([&] { return fs::exists(result) && !read(result).empty(); }, 20s));
  // The restarted copy waited and took the lock.
  EXPECT_EQ(read(result), "locked");

  // Without the mark the same start gives up after the short wait.
  held = shell::acquire_single_lock(data, shell::LOCK_WAIT, {});
  ASSERT_NE(held, nullptr);
  fs::remove(result);
  // Started directly with an empty environment while the lock is held, the probe gives up and
  // reports busy.
  ASSERT_TRUE(system_starter()(target, {data.string(), result.string()}, {}));
  ASSERT_TRUE(orvane::testing::eventually([&] { return fs::exists(result) && !read(result).empty(); }, 20s));
  EXPECT_EQ(read(result), "busy");
}

}  // namespace
}  // namespace orvane::update
