/*
 * Builds a small release tree in a temporary directory, with a nested installer, a dot-file, a
 * subdirectory, and links pointing inside and outside the tree. It then checks which requested
 * names resolve_release_file maps to a file, and that every result is a canonical path under the
 * canonical root. It also checks that an empty root resolves nothing, and that
 * release_content_type picks the type by file extension.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/release_files.h"
#include "tests/support/temp_dir.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;

// Parent directories are created first so nested names such as v0.7.3/... can be written; the
// temporary stream is flushed and closed at the end of the statement.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(ReleaseFiles, NothingOutsideTheReleaseDirectory) {
  TempDir dir;
  const auto root = dir.path() / "releases";
  write_file(root / "latest.json", "{}");
  write_file(root / "v0.7.3" / "Orvane-setup-0.7.3.exe", "exe");
  write_file(root / ".hidden", "no");
  write_file(dir.path() / "secret.txt", "secret");
  // escape.txt lies inside the root but points outside it and must be refused, while alias.json
  // points inside and is served, so resolution has to judge a link by its target.
  fs::create_symlink(dir.path() / "secret.txt", root / "escape.txt");
  fs::create_symlink(root / "latest.json", root / "alias.json");
  fs::create_directories(root / "dir");
  struct Case {
    const char* name;
    bool served;
  };
  const Case cases[] = {
      {"latest.json", true},
      {"v0.7.3/Orvane-setup-0.7.3.exe", true},
      {"alias.json", true},
      {"escape.txt", false},
      {"../secret.txt", false},
      {"v0.7.3/../../secret.txt", false},
      {"%2e%2e/secret.txt", false},
      {"..%2fsecret.txt", false},
      {"/etc/passwd", false},
      {"v0.7.3//Orvane-setup-0.7.3.exe", false},
      {"..\\secret.txt", false},
      {".hidden", false},
      {"dir", false},
      {"missing.json", false},
      {"", false},
      {"latest.json/", false},
      {"./latest.json", false},
  };
  for (const auto& c : cases) {
    const auto file = resolve_release_file(root, c.name);
    EXPECT_EQ(file.has_value(), c.served) << c.name;
    if (file) {
      // The trailing "/" keeps a sibling directory whose name merely begins with the root's name
      // from passing the prefix check.
      EXPECT_TRUE(file->string().starts_with(fs::canonical(root).string() + "/")) << c.name;
    }
  }
  // A default-constructed, empty root yields nothing, even for a name that exists under the real
  // root.
  EXPECT_FALSE(resolve_release_file({}, "latest.json"));
  EXPECT_STREQ(release_content_type("latest-linux.json"), "application/json");
  EXPECT_STREQ(release_content_type("Orvane-setup-0.7.3.exe"), "application/octet-stream");
}

}  // namespace
}  // namespace orvane::server
