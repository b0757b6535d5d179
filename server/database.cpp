#include "server/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

namespace orvane::server {

Database::Database(const std::string& path, std::chrono::milliseconds busy_timeout, Log log)
    : busy_timeout_(busy_timeout), log_(std::move(log)) {
  const bool in_memory = path == ":memory:";
  // Room keys live in this file: nobody but the server's user may read it, its journal included.
  const mode_t old_mask = umask(077);
  const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  umask(old_mask);
  if (rc != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw StoreError("cannot open database " + path + ": " + message);
  }
  if (!in_memory) {
    chmod(path.c_str(), 0600);
  }
  try {
    sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout_.count()));
    {
      Statement wal(*this, "PRAGMA journal_mode=WAL");
      wal.step();
    }
    exec("PRAGMA synchronous=NORMAL");
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

Database::~Database() {
  sqlite3_close(db_);
}

void Database::fail(const char* what, sqlite3_stmt* reset) {
  const std::string message = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
  if (reset != nullptr) {
    sqlite3_reset(reset);  // usable again once the database answers
  }
  ++failures_;
  if (!failing_) {
    failing_ = true;
    // A lock held elsewhere would otherwise cost every following request the whole time-out.
    sqlite3_busy_timeout(db_, 0);
    if (log_) {
      log_("database failing (" + message + "); requests that need it are refused until it answers again");
    }
  }
  throw StoreError(message);
}

void Database::succeeded() {
  if (!failing_) {
    return;
  }
  failing_ = false;
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout_.count()));
  if (log_) {
    log_("database answering again after " + std::to_string(failures_) + " failed operations");
  }
  failures_ = 0;
}

void Database::exec(const char* sql) {
  Statement statement(*this, sql);
  while (statement.step()) {
  }
}

Database::Statement::Statement(Database& db, const char* sql) : db_(db) {
  if (sqlite3_prepare_v2(db.db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    db_.fail("prepare");
  }
}

Database::Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

void Database::Statement::bind(int index, const std::string& text) {
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    db_.fail("bind");
  }
}

void Database::Statement::bind(int index, long long value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
    db_.fail("bind");
  }
}

bool Database::Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    db_.fail("step", stmt_);
  }
  // Reading goes on while another connection holds the write lock: only a write tells that the
  // database answers again.
  if (sqlite3_stmt_readonly(stmt_) == 0) {
    db_.succeeded();
  }
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt_);  // ready to be bound and run again
    return false;
  }
  return true;
}

std::string Database::Statement::text(int column) {
  const auto* data = sqlite3_column_text(stmt_, column);
  return data ? std::string(reinterpret_cast<const char*>(data),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
              : std::string{};
}

long long Database::Statement::integer(int column) {
  return sqlite3_column_int64(stmt_, column);
}

int Database::Statement::changes() {
  return sqlite3_changes(db_.db_);
}

Database::Transaction::Transaction(Database& db) : db_(db) {
  db_.exec("BEGIN IMMEDIATE");
}

Database::Transaction::~Transaction() {
  if (!done_) {
    // Best effort: a failed COMMIT or an abandoned transaction must not stay open.
    sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Database::Transaction::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

}  // namespace orvane::server
