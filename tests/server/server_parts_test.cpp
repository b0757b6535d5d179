/*
 * Unit tests for the server's standalone pieces: per-key rate limiting, overlay address pools,
 * token generation and comparison, the SQLite device store, release file lookup, invite pages and
 * configuration parsing. TempDir gives each filesystem test a fresh directory under the system
 * temp path and deletes it, with everything inside, when it goes out of scope. The device store
 * test opens the same database file twice in sequence to check that registrations and bans
 * persist. It then inspects the file directly through a raw sqlite3 connection.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "server/device_store.h"
#include "server/invite_page.h"
#include "server/rate_limiter.h"
#include "server/release_files.h"
#include "server/room_book.h"
#include "server/secrets.h"
#include "server/server_config.h"
#include "common/hex.h"

namespace orvane::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable
    // std::string handed over through data().
    std::string pattern = (fs::temp_directory_path() / "orvane-server-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // Errors go into ec, so cleanup in the destructor never throws.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text) {
  // Missing parent directories are created first, so a nested release path can be written in one
  // call.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(RateLimiterTest, LimitsEachKeyWithinItsWindow) {
  // Allows at most 2 hits per key in a 10 s window that opens at the key's first hit.
  RateLimiter limiter(2, 10s);
  const auto t = Clock::time_point() + 100s;
  EXPECT_TRUE(limiter.allow("a", t));
  EXPECT_TRUE(limiter.allow("a", t + 1s));
  EXPECT_FALSE(limiter.allow("a", t + 2s));
  EXPECT_TRUE(limiter.allow("b", t + 2s));   // keys are independent
  // The window opened at t ends exactly at t + 10 s, so this hit starts a fresh count rather than
  // being the third.
  EXPECT_TRUE(limiter.allow("a", t + 10s));  // a new window
  EXPECT_TRUE(limiter.allow("a", t + 11s));
  EXPECT_FALSE(limiter.allow("a", t + 12s));
  // Keys whose window passed are forgotten.
  limiter.allow("c", t + 40s);
  // a's window from t + 10 s and b's from t + 2 s have both ended by t + 40 s, leaving only c.
  EXPECT_EQ(limiter.tracked(), 1U);
}

TEST(IpPools, OnlyInsideTheOverlayRange) {
  struct Case {
    const char* cidr;
    bool valid;
    unsigned first;
    unsigned last;
  };
  const Case cases[] = {
      {"100.64.0.0/16", true, 1, 65534}, {"100.64.8.0/29", true, 2048, 2055},
      {"100.64.0.0/30", true, 1, 3},     {"100.64.255.252/30", true, 65532, 65534},
      {"100.65.0.0/16", false, 0, 0},    {"100.64.0.0/15", false, 0, 0},
      {"100.64.0.1/30", false, 0, 0},    {"10.0.0.0/8", false, 0, 0},
      {"100.64.0.0", false, 0, 0},       {"100.64.0.0/31", false, 0, 0},
      {"100.64.300.0/24", false, 0, 0},  {"100.64.0.0/16x", false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto pool = parse_ip_pool(c.cidr);
    ASSERT_EQ(pool.has_value(), c.valid) << c.cidr;
    if (pool) {
      EXPECT_EQ(pool->first, c.first) << c.cidr;
      EXPECT_EQ(pool->last, c.last) << c.cidr;
    }
  }
  EXPECT_EQ(overlay_address(1), "100.64.0.1");
  // An index splits into the last two octets: 258 = 1 × 256 + 2.
  EXPECT_EQ(overlay_address(258), "100.64.1.2");
}

TEST(Secrets, TokensAreLongRandomAndComparedExactly) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto token = random_token(32);
    EXPECT_EQ(token.size(), 43U);  // 256 bits in base64url, unpadded
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(token);
  }
  // 200 draws must give 200 distinct tokens.
  EXPECT_EQ(seen.size(), 200U);
  // Every symbol of a small alphabet turns up; nothing outside it does.
  const auto text = random_text("AB", 400);
  EXPECT_NE(text.find('A'), std::string::npos);
  EXPECT_NE(text.find('B'), std::string::npos);
  EXPECT_EQ(text.find_first_not_of("AB"), std::string::npos);
  // The published SHA-256 test vector.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "abcd"));
}

TEST(DeviceStoreTest, TokensCheckOnlyWithTheirSecretAndBansStick) {
  TempDir dir;
  const auto db = (dir.path() / "devices.db").string();
  // Declared outside the block so the first device's token outlives the first store and can be
  // checked again after reopening.
  Registration first;
  {
    DeviceStore store(db);
    first = store.register_device();
    const auto second = store.register_device();
    EXPECT_NE(first.uid, second.uid);
    EXPECT_EQ(store.device_count(), 2);
    const auto ok = store.check_token(first.device_token);
    EXPECT_EQ(ok.check, TokenCheck::OK);
    EXPECT_EQ(ok.uid, first.uid);
    std::string wrong = first.device_token;
    // Changing the last character guarantees a token that differs from the real one only in its
    // secret.
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    // A token is the uid, a dot and the secret, so each entry keeps most of a real token but
    // breaks one part. The entries are another uid with this secret, the bare uid, empty, a
    // leading dot, an extra trailing character, and SQL quote text in place of the uid.
    const std::string others[] = {wrong,
                                  second.uid + first.device_token.substr(first.uid.size()),
                                  first.uid,
                                  "",
                                  "." + first.device_token,
                                  first.device_token + "x",
                                  "' OR 1=1 --." + first.device_token.substr(first.uid.size() + 1)};
    for (const auto& token : others) {
      EXPECT_EQ(store.check_token(token).check, TokenCheck::UNKNOWN) << token;
    }
    EXPECT_TRUE(store.ban(first.uid));
    // Banning a uid that has no device returns false.
    EXPECT_FALSE(store.ban("0000000000000000"));
    EXPECT_EQ(store.check_token(first.device_token).check, TokenCheck::BANNED);
    // A ban applies to that one device only.
    EXPECT_EQ(store.check_token(second.device_token).check, TokenCheck::OK);
  }
  // Devices and bans survive a restart; the database runs in WAL mode and keeps no token.
  DeviceStore store(db);
  // A new store on the same file still sees the earlier ban.
  EXPECT_EQ(store.check_token(first.device_token).check, TokenCheck::BANNED);
  EXPECT_TRUE(store.unban(first.uid));
  EXPECT_EQ(store.check_token(first.device_token).check, TokenCheck::OK);
  sqlite3* raw = nullptr;
  // A separate raw connection reads the file as stored, bypassing DeviceStore.
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT secret_hash FROM devices", -1, &stmt, nullptr), SQLITE_OK);
  // The secret part of the token; no stored secret_hash may contain it as plain text.
  const std::string secret = first.device_token.substr(first.uid.size() + 1);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const std::string stored = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    EXPECT_EQ(stored.find(secret), std::string::npos);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

TEST(ReleaseFiles, NothingOutsideTheReleaseDirectory) {
  TempDir dir;
  const auto root = dir.path() / "releases";
  // The tree holds a file, a versioned subdirectory, a dot file, a symlink leading outside the
  // root, one leading to a file inside it, and an empty directory. secret.txt sits beside the
  // root, outside it.
  write_file(root / "latest.json", "{}");
  write_file(root / "v0.7.3" / "Orvane-setup-0.7.3.exe", "exe");
  write_file(root / ".hidden", "no");
  write_file(dir.path() / "secret.txt", "secret");
  fs::create_symlink(dir.path() / "secret.txt", root / "escape.txt");
  fs::create_symlink(root / "latest.json", root / "alias.json");
  fs::create_directories(root / "dir");
  struct Case {
    const char* name;
    bool served;
  };
  // Only plain relative paths to regular files inside the root are served, including a symlink
  // whose target stays inside. Refused are percent-encoded or backslash traversal, absolute paths,
  // the empty segment from //, a trailing slash, a ./ prefix, dot files, directories and missing
  // names.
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
      // A served path must lie strictly under the canonical root.
      EXPECT_TRUE(file->string().starts_with(fs::canonical(root).string() + "/")) << c.name;
    }
  }
  // An empty root serves nothing.
  EXPECT_FALSE(resolve_release_file({}, "latest.json"));
  // The content type follows the extension: .json gives JSON, and the .exe here gives an octet
  // stream.
  EXPECT_STREQ(release_content_type("latest-linux.json"), "application/json");
  EXPECT_STREQ(release_content_type("Orvane-setup-0.7.3.exe"), "application/octet-stream");
}

TEST(InvitePage, OnlyForValidCodesAndEscaped) {
  const auto page = invite_page("K2M9PQ");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("href=\"orvane://join/K2M9PQ\""), std::string::npos);
  // Lowercase, wrong length, markup, a dash and empty input all get no page. ABC123 is refused
  // too, despite its right length and case.
  for (const char* bad : {"ABC123", "k2m9pq", "K2M9P", "K2M9PQ7", "<b>ABC", "K2M-9PQ", ""}) {
    EXPECT_FALSE(invite_page(bad)) << bad;
  }
  // All five HTML-significant characters are escaped, the single quote as the numeric &#39;.
  EXPECT_EQ(html_escape(R"(<a href="x">'&')"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;");
}

TEST(Config, FlagsEnvironmentAndRefusals) {
  std::map<std::string, std::string> env;
  // env is captured by reference, so the later reassignments and clear() change what this lookup
  // returns.
  const EnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  // Mixes separate-value flags with --room-size=3; 0.25 s of owner grace becomes 250 ms.
  auto r =
      parse_config({"--listen", "127.0.0.1", "--port", "0", "--db", ":memory:", "--supernode",
                    "127.0.0.1:7654", "--room-size=3", "--owner-grace", "0.25", "--min-version", "0.7.0"},
                   lookup);
  ASSERT_TRUE(r.config) << r.error;
  EXPECT_EQ(r.config->listen, "127.0.0.1");
  EXPECT_EQ(r.config->port, 0);
  EXPECT_EQ(r.config->db, ":memory:");
  EXPECT_EQ(r.config->rooms.supernode, "127.0.0.1:7654");
  EXPECT_EQ(r.config->rooms.room_size, 3U);
  EXPECT_EQ(r.config->rooms.owner_grace, std::chrono::milliseconds(250));
  EXPECT_EQ(r.config->hub.min_version, "0.7.0");
  EXPECT_TRUE(r.config->routes.admin_token.empty());

  // The environment fills what the flags leave out; a flag wins.
  env = {{"ORVANE_SERVER_SUPERNODE", "sn.example:9"},
         {"ORVANE_SERVER_ADMIN_TOKEN", "t0k"},
         {"ORVANE_SERVER_PORT", "9000"},
         {"ORVANE_SERVER_IP_POOL", "100.64.4.0/24"}};
  // The flag port 9001 wins over the environment's 9000; the other values come from the
  // environment.
  r = parse_config({"--port", "9001"}, lookup);
  ASSERT_TRUE(r.config) << r.error;
  EXPECT_EQ(r.config->rooms.supernode, "sn.example:9");
  EXPECT_EQ(r.config->routes.admin_token, "t0k");
  EXPECT_EQ(r.config->port, 9001);
  EXPECT_EQ(r.config->rooms.pool.first, 1024U);

  env.clear();
  EXPECT_TRUE(parse_config({"--help"}, lookup).help);
  const std::vector<std::vector<std::string>> refused = {
      {},  // no supernode
      {"--supernode", "nohost"},
      {"--supernode", "host:0"},
      {"--supernode", "host:70000"},
      {"--supernode", "h:1", "--port", "65536"},
      {"--supernode", "h:1", "--port", "-1"},
      {"--supernode", "h:1", "--room-size", "0"},
      {"--supernode", "h:1", "--frame-window", "0"},
      {"--supernode", "h:1", "--member-grace", "nan"},
      {"--supernode", "h:1", "--ip-pool", "10.0.0.0/8"},
      {"--supernode", "h:1", "--min-version", "new"},
      {"--supernode", "h:1", "--cert", "c.pem"},
      {"--supernode", "h:1", "--bogus", "1"},
      {"--supernode", "h:1", "stray"},
      {"--supernode"},
  };
  // Every entry must fail and come with a message explaining why.
  for (const auto& args : refused) {
    const auto result = parse_config(args, lookup);
    EXPECT_FALSE(result.config) << ::testing::PrintToString(args);
    EXPECT_FALSE(result.error.empty());
  }
  EXPECT_EQ(env_name("ip-pool"), "ORVANE_SERVER_IP_POOL");
  EXPECT_NE(usage().find("ORVANE_SERVER_ADMIN_TOKEN"), std::string::npos);
}

}  // namespace
}  // namespace orvane::server
