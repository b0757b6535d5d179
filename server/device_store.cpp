/*
 * Keeps devices in one SQLite table and reaches it only through Database statements.
 * register_device draws a random uid and secret, stores the secret's hash and returns the
 * "uid.secret" token. check_token splits such a token, finds the row by uid and compares hashes. A
 * ban is a flag on the same row, which check_token, is_banned, ban and unban all use.
 */
#include "server/device_store.h"

#include <chrono>

#include "common/hex.h"
#include "server/secrets.h"

namespace orvane::server {

namespace {

// check_token refuses a token whose dot is not at exactly this offset, before it runs any query.
constexpr std::size_t UID_LEN = 16;
constexpr std::size_t SECRET_BYTES = 32;  // 256 bits

using Statement = Database::Statement;

void create_table(Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS devices ("
      " uid TEXT PRIMARY KEY,"
      " secret_hash TEXT NOT NULL,"
      " banned INTEGER NOT NULL DEFAULT 0,"
      " created_at INTEGER NOT NULL)");
}

}  // namespace

DeviceStore::DeviceStore(Database& db) : db_(db) {
  create_table(db_);
}

DeviceStore::DeviceStore(const std::string& path) : own_(std::make_unique<Database>(path)), db_(*own_) {
  create_table(db_);
}

Registration DeviceStore::register_device() {
  // Taken once, so a retry after a uid collision keeps the same creation time.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (;;) {
    const std::string uid = random_text(HEX_ALPHABET, UID_LEN);
    const std::string secret = random_token(SECRET_BYTES);
    Statement insert(db_,
                     "INSERT OR IGNORE INTO devices(uid, secret_hash, banned, created_at) "
                     "VALUES(?1, ?2, 0, ?3)");
    insert.bind(1, uid);
    insert.bind(2, sha256_hex(secret));
    insert.bind(3, static_cast<long long>(now));
    insert.step();
    if (insert.changes() == 1) {  // a uid collision (2^-64) just draws again
      // The secret leaves the store only here; afterwards the table holds only its hash, so a lost
      // token cannot be read back.
      return {uid, uid + "." + secret};
    }
  }
}

TokenResult DeviceStore::check_token(const std::string& token) {
  const auto dot = token.find('.');
  if (dot == std::string::npos || dot != UID_LEN) {
    return {};
  }
  const std::string uid = token.substr(0, dot);
  Statement select(db_, "SELECT secret_hash, banned FROM devices WHERE uid = ?1");
  select.bind(1, uid);
  if (!select.step()) {
    return {};
  }
  if (!same_secret(select.text(0), sha256_hex(std::string_view(token).substr(dot + 1)))) {
    return {};
  }
  // BANNED is reported only after the secret matches, so a wrong token for a banned uid reads as
  // UNKNOWN.
  return {select.integer(1) != 0 ? TokenCheck::BANNED : TokenCheck::OK, uid};
}

bool DeviceStore::ban(const std::string& uid) {
  Statement update(db_, "UPDATE devices SET banned = 1 WHERE uid = ?1");
  update.bind(1, uid);
  update.step();
  // The UPDATE matches the row even when the flag already has that value, so banning twice still
  // returns true; only an unknown uid gives false.
  return update.changes() == 1;
}

bool DeviceStore::unban(const std::string& uid) {
  Statement update(db_, "UPDATE devices SET banned = 0 WHERE uid = ?1");
  update.bind(1, uid);
  update.step();
  return update.changes() == 1;
}

bool DeviceStore::is_banned(const std::string& uid) {
  Statement select(db_, "SELECT banned FROM devices WHERE uid = ?1");
  select.bind(1, uid);
  // An unknown uid reads as not banned.
  return select.step() && select.integer(0) != 0;
}

long long DeviceStore::device_count() {
  Statement select(db_, "SELECT COUNT(*) FROM devices");
  select.step();
  return select.integer(0);
}

}  // namespace orvane::server
