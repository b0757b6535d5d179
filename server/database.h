#pragma once

// One SQLite connection shared by the stores, and the one place that turns SQLite failures into
// `StoreError`. A failure is logged once when the database starts failing and once when it
// answers again; while it fails, waiting on a busy lock is skipped so that the one io thread is
// never held up request after request.

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::server {

// Any failure of the database (busy past the time-out, disk full, I/O error, ...). The request
// that met it fails; nothing else does.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Database {
 public:
  using Log = std::function<void(const std::string&)>;

  // Opens (or creates, readable by its owner only) the database in WAL mode; ":memory:" keeps
  // everything in memory. Throws StoreError when it cannot be opened.
  explicit Database(const std::string& path,
                    std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(250), Log log = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs statements without parameters or results (schema, pragmas).
  void exec(const char* sql);
  [[nodiscard]] bool failing() const { return failing_; }

  // One prepared statement, finalised on scope exit. Every failure throws StoreError.
  class Statement {
   public:
    Statement(Database& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const std::string& text);
    void bind(int index, long long value);
    // True while a row is available; resets the statement when it is done.
    bool step();
    std::string text(int column);
    long long integer(int column);
    int changes();

   private:
    Database& db_;
    sqlite3_stmt* stmt_ = nullptr;
  };

  // BEGIN … COMMIT; rolled back when left by an exception.
  class Transaction {
   public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

   private:
    Database& db_;
    bool done_ = false;
  };

 private:
  [[noreturn]] void fail(const char* what, sqlite3_stmt* reset = nullptr);
  void succeeded();

  sqlite3* db_ = nullptr;
  std::chrono::milliseconds busy_timeout_;
  Log log_;
  bool failing_ = false;
  std::size_t failures_ = 0;  // since the database started failing
};

}  // namespace orvane::server
