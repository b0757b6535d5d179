/*
 * Exercises the device store on a real SQLite file in a temporary directory. Registration hands
 * out distinct uids and tokens that check_token accepts only when they match exactly, and ban and
 * unban change what the check reports. The inner block destroys the first store before a second
 * one opens the same path, which shows that devices and bans persist. The file is then read
 * through the SQLite C API to confirm WAL mode and that no secret_hash contains the token's secret
 * part.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "server/device_store.h"
#include "tests/support/temp_dir.h"

namespace orvane::server {
namespace {

using orvane::testing::TempDir;

TEST(DeviceStoreTest, TokensCheckOnlyWithTheirSecretAndBansStick) {
  TempDir dir;
  const auto db = (dir.path() / "devices.db").string();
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
    // Flipping only the last character keeps the length and the uid prefix, so this token differs
    // from the real one only in its secret.
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    // Each variant must read as UNKNOWN, never OK or BANNED: another uid paired with this secret,
    // the bare uid, a leading dot, a trailing byte, and SQL text in the uid position.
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
    EXPECT_FALSE(store.ban("0000000000000000"));
    EXPECT_EQ(store.check_token(first.device_token).check, TokenCheck::BANNED);
    EXPECT_EQ(store.check_token(second.device_token).check, TokenCheck::OK);
  }
  // Devices and bans survive a restart; the database runs in WAL mode and keeps no token.
  DeviceStore store(db);
  EXPECT_EQ(store.check_token(first.device_token).check, TokenCheck::BANNED);
  EXPECT_TRUE(store.unban(first.uid));
  EXPECT_EQ(store.check_token(first.device_token).check, TokenCheck::OK);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT secret_hash FROM devices", -1, &stmt, nullptr), SQLITE_OK);
  // A token is the uid, one separator, then the secret, so the secret starts one past the uid's
  // length.
  const std::string secret = first.device_token.substr(first.uid.size() + 1);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const std::string stored = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    EXPECT_EQ(stored.find(secret), std::string::npos);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

}  // namespace
}  // namespace orvane::server
