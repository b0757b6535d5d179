/*
 * Tests how real_user_home, profile_dir and real_user_id pick a user's home and id. It feeds them
 * a PathEnvironment built from FakeSystem's maps rather than the process, then runs them once more
 * through the real process environment. It also checks that lookup_user retries with a larger
 * buffer, and how it handles missing users and failing readers.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>

#include "client/os/paths.h"
#include "client/os/user_database_posix.h"

namespace orvane {
namespace {

// env stands for environment variables and users for the user database. current_home always
// answers /root, so an expected /root means every other source was passed over.
struct FakeSystem {
  std::map<std::string, std::string> env;
  std::map<unsigned long, std::string> users{{1000, "/home/ann"}, {1001, "/home/bob"}};
  bool has_user_db = true;

  PathEnvironment environment() const {
    PathEnvironment e;
    // The lambdas capture this, so the returned PathEnvironment must not outlive its FakeSystem.
    e.env = [this](const std::string& name) -> std::optional<std::string> {
      auto found = env.find(name);
      return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    // Without a user database, home_of_uid stays unset, and the cases expect PKEXEC_UID and
    // SUDO_UID to lead nowhere.
    if (has_user_db) {
      e.home_of_uid = [this](unsigned long uid) -> std::optional<std::string> {
        auto found = users.find(uid);
        return found == users.end() ? std::nullopt : std::optional<std::string>(found->second);
      };
    }
    e.current_home = [] { return std::string("/root"); };
    return e;
  }
};

struct HomeCase {
  const char* what;
  std::map<std::string, std::string> env;
  bool has_user_db;
  const char* expected;
};

// Read as a precedence order: a non-empty ORVANE_REAL_HOME, then PKEXEC_UID, then SUDO_UID, each
// used only if it parses as a non-negative number the database knows, and finally current_home.
TEST(Paths, RealUserHomePrecedence) {
  const std::vector<HomeCase> cases = {
      {"override wins",
       {{"ORVANE_REAL_HOME", "/home/me"}, {"PKEXEC_UID", "1000"}, {"SUDO_UID", "1001"}},
       true,
       "/home/me"},
      {"empty override ignored", {{"ORVANE_REAL_HOME", ""}, {"PKEXEC_UID", "1000"}}, true, "/home/ann"},
      {"pkexec before sudo", {{"PKEXEC_UID", "1000"}, {"SUDO_UID", "1001"}}, true, "/home/ann"},
      {"non-number passed over", {{"PKEXEC_UID", "abc"}, {"SUDO_UID", "1001"}}, true, "/home/bob"},
      {"negative passed over", {{"PKEXEC_UID", "-5"}, {"SUDO_UID", "1001"}}, true, "/home/bob"},
      {"unknown user passed over", {{"PKEXEC_UID", "4242"}, {"SUDO_UID", "1001"}}, true, "/home/bob"},
      {"unknown user, nothing else", {{"PKEXEC_UID", "4242"}}, true, "/root"},
      {"huge id passed over", {{"PKEXEC_UID", "99999999999999999999999"}}, true, "/root"},
      {"empty id ignored", {{"PKEXEC_UID", ""}, {"SUDO_UID", "1000"}}, true, "/home/ann"},
      {"no user database", {{"PKEXEC_UID", "1000"}, {"SUDO_UID", "1001"}}, false, "/root"},
      {"plain run", {}, true, "/root"},
  };
  for (const auto& c : cases) {
    // A fresh FakeSystem per case keeps the cases apart, and what names a failing case.
    FakeSystem sys;
    sys.env = c.env;
    sys.has_user_db = c.has_user_db;
    EXPECT_EQ(real_user_home(sys.environment()), std::filesystem::path(c.expected)) << c.what;
  }
}

// A non-empty APPDATA is used as is, with a fixed folder name appended. Otherwise the profile is
// .orvane under the real home, which here comes from the override and then from PKEXEC_UID.
TEST(Paths, ProfileDirFollowsAppdataThenRealHome) {
  FakeSystem sys;
  sys.env = {{"APPDATA", "C:/Users/ann/AppData/Roaming"}, {"ORVANE_REAL_HOME", "/home/me"}};
  EXPECT_EQ(profile_dir(sys.environment()), std::filesystem::path("C:/Users/ann/AppData/Roaming") / "Orvane");
  sys.env = {{"APPDATA", ""}, {"ORVANE_REAL_HOME", "/home/me"}};
  EXPECT_EQ(profile_dir(sys.environment()), std::filesystem::path("/home/me/.orvane"));
  sys.env = {{"PKEXEC_UID", "1000"}};
  EXPECT_EQ(profile_dir(sys.environment()), std::filesystem::path("/home/ann/.orvane"));
}

// Uses the real process environment and filesystem. The directory is removed first, so the exists
// check proves neither call creates it.
TEST(Paths, SystemEnvironmentUsesTheProcessAndNeverCreates) {
  const auto tmp = std::filesystem::temp_directory_path() / "orvane-paths-test";
  std::filesystem::remove_all(tmp);
  ::setenv("ORVANE_REAL_HOME", tmp.c_str(), 1);
  ::unsetenv("APPDATA");
  EXPECT_EQ(real_user_home(), tmp);
  EXPECT_EQ(profile_dir(), tmp / ".orvane");
  EXPECT_FALSE(std::filesystem::exists(tmp));
  ::unsetenv("ORVANE_REAL_HOME");
  ::unsetenv("PKEXEC_UID");
  ::unsetenv("SUDO_UID");
  ::setenv("HOME", "/tmp/some-home", 1);
  // With no override and no uid variables, the home falls back to HOME, set just before.
  EXPECT_EQ(real_user_home(), std::filesystem::path("/tmp/some-home"));
}

// An id is reported only when it came from PKEXEC_UID or SUDO_UID and the database knows it. An
// override home, a bad number, a missing database or a plain run gives none.
TEST(Paths, RealUserIdFollowsTheSameChoiceAsTheHome) {
  struct Case {
    std::map<std::string, std::string> env;
    bool has_user_db;
    std::optional<unsigned long> uid;
  };
  const std::vector<Case> cases = {
      {{{"PKEXEC_UID", "1000"}, {"SUDO_UID", "1001"}}, true, 1000},
      {{{"PKEXEC_UID", "4242"}, {"SUDO_UID", "1001"}}, true, 1001},
      {{{"PKEXEC_UID", "x"}}, true, std::nullopt},
      {{{"ORVANE_REAL_HOME", "/home/me"}}, true, std::nullopt},
      {{{"PKEXEC_UID", "1000"}}, false, std::nullopt},
      {{}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.env = c.env;
    sys.has_user_db = c.has_user_db;
    EXPECT_EQ(real_user_id(sys.environment()), c.uid);
  }
}

TEST(UserDatabase, ALargeRecordIsReadWithMoreRoomNotTakenForMissing) {
  // A reader that needs 100 000 bytes, as a user with a long entry (or many groups) would.
  int calls = 0;
  // Answers ERANGE for any buffer under 100000 bytes, so lookup_user, starting at 1024, must grow
  // its buffer and call again; calls > 1 proves at least one retry.
  const PasswdReader large = [&](uid_t uid, passwd* entry, char* buffer, std::size_t size, passwd** found) {
    ++calls;
    *found = nullptr;
    if (size < 100000) {
      return ERANGE;
    }
    std::snprintf(buffer, size, "/home/long");
    entry->pw_dir = buffer;
    // gid is uid + 1, so 1001 shows the field was copied from the entry.
    entry->pw_gid = static_cast<gid_t>(uid + 1);
    *found = entry;
    return 0;
  };
  const auto record = lookup_user(1000, large, 1024);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->home, "/home/long");
  EXPECT_EQ(record->gid, 1001U);
  EXPECT_GT(calls, 1);

  // The real database, from a buffer far too small for root's entry.
  const auto root = lookup_user(0, ::getpwuid_r, 1);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->home, "/root");

  // A missing user and a failing database stay missing.
  EXPECT_EQ(lookup_user(4242424242UL, ::getpwuid_r), std::nullopt);
  const PasswdReader broken = [](uid_t, passwd*, char*, std::size_t, passwd** found) {
    *found = nullptr;
    return EIO;
  };
  EXPECT_EQ(lookup_user(0, broken), std::nullopt);
}

}  // namespace
}  // namespace orvane
