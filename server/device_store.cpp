#include "server/device_store.h"

#include <sqlite3.h>

#include <chrono>
#include <stdexcept>

#include "common/hex.h"
#include "server/secrets.h"

namespace orvane::server {

namespace {

constexpr std::size_t UID_LEN = 16;
constexpr std::size_t SECRET_BYTES = 32;  // 256 bits

[[noreturn]] void fail(sqlite3* db, const char* what) {
  throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

// One prepared statement, finalised on scope exit.
class DeviceStore::Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      fail(db, "prepare");
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const std::string& text) {
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
      fail(db_, "bind");
    }
  }
  void bind(int index, long long value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
      fail(db_, "bind");
    }
  }
  // True while a row is available.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      return true;
    }
    if (rc != SQLITE_DONE) {
      fail(db_, "step");
    }
    return false;
  }
  std::string text(int column) {
    const auto* data = sqlite3_column_text(stmt_, column);
    return data ? std::string(reinterpret_cast<const char*>(data),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                : std::string{};
  }
  long long integer(int column) { return sqlite3_column_int64(stmt_, column); }
  int changes() { return sqlite3_changes(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

DeviceStore::DeviceStore(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open database " + path + ": " + message);
  }
  try {
    sqlite3_busy_timeout(db_, 5000);
    {
      Statement wal(db_, "PRAGMA journal_mode=WAL");
      wal.step();
    }
    exec("PRAGMA synchronous=NORMAL");
    exec(
        "CREATE TABLE IF NOT EXISTS devices ("
        " uid TEXT PRIMARY KEY,"
        " secret_hash TEXT NOT NULL,"
        " banned INTEGER NOT NULL DEFAULT 0,"
        " created_at INTEGER NOT NULL)");
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

DeviceStore::~DeviceStore() {
  sqlite3_close(db_);
}

void DeviceStore::exec(const char* sql) {
  Statement statement(db_, sql);
  while (statement.step()) {
  }
}

Registration DeviceStore::register_device() {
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
  return {select.integer(1) != 0 ? TokenCheck::BANNED : TokenCheck::OK, uid};
}

bool DeviceStore::ban(const std::string& uid) {
  Statement update(db_, "UPDATE devices SET banned = 1 WHERE uid = ?1");
  update.bind(1, uid);
  update.step();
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
  return select.step() && select.integer(0) != 0;
}

long long DeviceStore::device_count() {
  Statement select(db_, "SELECT COUNT(*) FROM devices");
  select.step();
  return select.integer(0);
}

}  // namespace orvane::server
