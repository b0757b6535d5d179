/*
 * Tests the user-file helpers against a real temporary directory. open_user_file must create
 * owner-only files that replace planted entries rather than follow them, and must refuse linked
 * directories. It also checks create_user_directories and file ownership when root,
 * write_private_file and read_small_file, and how real_user_owner picks an owner. Root-only checks
 * are skipped or narrowed when the effective uid is not 0.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "client/os/paths.h"
#include "client/os/private_file.h"
#include "client/os/user_database_posix.h"
#include "client/os/user_file.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr unsigned long NOBODY = 65534;

// Follows links, unlike the code under test, so a test can see what a victim file holds.
std::string read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// lstat describes the entry itself, not a link's target. A failure records a test error and
// returns zeroed info.
struct stat link_status(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

TEST(UserFile, CreatesOwnerOnlyTruncatesAndReadsThroughItsHandle) {
  TempDir dir;
  const auto path = dir.path() / "n2n.log";
  // An existing 0644 file with content shows that opening both tightens the mode to 0600 and
  // truncates.
  write(path, "an older run's output\n");
  fs::permissions(path, fs::perms(0644));
  auto file = open_user_file(path, {});
  EXPECT_EQ(link_status(path).st_mode & 07777, 0600U);
  EXPECT_EQ(file->contents(), "");
  file->write("первая\n");
  file->write("second\n");
  // Another file at the path afterwards does not change what the handle reads.
  fs::rename(path, dir.path() / "moved");
  write(path, "decoy\n");
  EXPECT_EQ(file->contents(), "первая\nsecond\n");
}

TEST(UserFile, PlantedEntriesAreReplacedNeverFollowed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& victim)> plant;
  };
  const std::vector<Case> cases = {
      {"symbolic link", [](const auto& at, const auto& victim) { fs::create_symlink(victim, at); }},
      {"dangling link",
       [](const auto& at, const auto& victim) { fs::create_symlink(victim.string() + "-new", at); }},
      {"hard link", [](const auto& at, const auto& victim) { fs::create_hard_link(victim, at); }},
      {"fifo", [](const auto& at, const auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  // Each case plants an entry at the path before opening: a link to the victim, a link to a target
  // that doesn't exist, a second hard link to the victim, or a fifo, which would block a plain
  // open for writing. Each must end as a new regular file with one link, leaving the victim
  // unchanged and the dangling target uncreated.
  for (const auto& c : cases) {
    TempDir dir;
    const auto victim = dir.path() / "passwd";
    write(victim, "root:x:0:0\n");
    const auto path = dir.path() / "n2n.log";
    c.plant(path, victim);
    auto file = open_user_file(path, {});
    file->write("ours\n");
    EXPECT_EQ(read(victim), "root:x:0:0\n") << c.what;
    EXPECT_FALSE(fs::exists(victim.string() + "-new")) << c.what;
    const auto info = link_status(path);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << c.what;
    EXPECT_EQ(info.st_nlink, 1U) << c.what;
    EXPECT_EQ(read(path), "ours\n") << c.what;
  }
}

// logs is a link to etc; opening through it must fail with ENOTDIR and leave nothing in etc.
TEST(UserFile, ADirectoryThatIsALinkIsRefused) {
  TempDir dir;
  fs::create_directories(dir.path() / "etc");
  fs::create_directory_symlink(dir.path() / "etc", dir.path() / "logs");
  try {
    (void)open_user_file(dir.path() / "logs" / "n2n.log", {});
    ADD_FAILURE() << "opened through a linked directory";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOTDIR) << e.what();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "etc" / "n2n.log"));
}

TEST(UserFile, FilesAndDirectoriesGoToTheOwner) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing files to another user needs root";
  }
  TempDir dir;
  const auto logs = dir.path() / "home" / ".orvane" / "logs";
  fs::create_directories(dir.path() / "home");
  create_user_directories(logs, {NOBODY});
  // A second call on the existing tree must succeed and change nothing.
  create_user_directories(logs, {NOBODY});  // present already: nothing to do
  const auto group = lookup_user(NOBODY);
  ASSERT_TRUE(group.has_value());
  // Both created levels get the owner's uid, the primary group from the user database, and mode
  // 0700.
  for (const auto& created : {dir.path() / "home" / ".orvane", logs}) {
    const auto info = link_status(created);
    EXPECT_EQ(info.st_uid, NOBODY) << created;
    EXPECT_EQ(info.st_gid, group->gid) << created;
    EXPECT_EQ(info.st_mode & 07777, 0700U) << created;
  }
  EXPECT_EQ(link_status(dir.path() / "home").st_uid, 0U);  // existing directories are left as they are

  (void)open_user_file(logs / "n2n.log", {NOBODY});
  EXPECT_EQ(link_status(logs / "n2n.log").st_uid, NOBODY);
  (void)open_user_file(logs / "plain.log", {});
  EXPECT_EQ(link_status(logs / "plain.log").st_uid, 0U);
}

TEST(UserFile, WholeFilesReplaceAPlantedLinkAndAreReadWithoutFollowingOne) {
  TempDir dir;
  const fs::path victim = dir.path() / "system-file";
  write(victim, "precious");
  fs::create_symlink(victim, dir.path() / "theme.txt");
  const bool root = ::geteuid() == 0;
  // As root the file goes to NOBODY, otherwise an empty owner is passed. Either way, the link at
  // theme.txt must be replaced, not written through.
  write_private_file(dir.path() / "theme.txt", "light", root ? FileOwner{NOBODY} : FileOwner{});
  EXPECT_EQ(read(victim), "precious");
  const auto info = link_status(dir.path() / "theme.txt");
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  if (root) {
    EXPECT_EQ(info.st_uid, NOBODY) << "root hands the file to its owner";
  }
  EXPECT_EQ(read_small_file(dir.path() / "theme.txt"), "light");
  // Reading never follows a link, nor takes more than it was asked for.
  fs::create_symlink(victim, dir.path() / "skin.txt");
  EXPECT_EQ(read_small_file(dir.path() / "skin.txt"), std::nullopt);
  // A 4-byte limit is below the 5 bytes of "light", so the read is refused whole rather than cut
  // short.
  EXPECT_EQ(read_small_file(dir.path() / "theme.txt", 4), std::nullopt);
  EXPECT_EQ(read_small_file(dir.path() / "missing.txt"), std::nullopt);
  // A directory is not a regular file, so it gives nullopt.
  EXPECT_EQ(read_small_file(dir.path()), std::nullopt);
}

// PKEXEC_UID names NOBODY, but only a root process turns that into an owner. With no uid variable,
// the owner stays empty.
TEST(UserFile, TheOwnerComesFromTheElevatingUserOnlyWhenRoot) {
  ::unsetenv("SUDO_UID");
  ::setenv("PKEXEC_UID", std::to_string(NOBODY).c_str(), 1);
  const FileOwner expected = ::geteuid() == 0 ? FileOwner{NOBODY} : FileOwner{};
  EXPECT_EQ(real_user_owner(), expected);
  ::unsetenv("PKEXEC_UID");
  EXPECT_EQ(real_user_owner(), FileOwner{});
  EXPECT_EQ(effective_user_id(), ::geteuid());
}

}  // namespace
}  // namespace orvane
