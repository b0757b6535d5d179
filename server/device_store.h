#pragma once

// Registered devices and bans, kept in SQLite (WAL mode). A device token is "<uid>.<secret>";
// only the SHA-256 of the secret is stored, and it is compared in constant time after the row
// is found by uid. Every statement is prepared; no SQL text is ever built from input.

#include <memory>
#include <optional>
#include <string>

struct sqlite3;

namespace orvane::server {

struct Registration {
  std::string uid;
  std::string device_token;
};

enum class TokenCheck { UNKNOWN, BANNED, OK };

struct TokenResult {
  TokenCheck check = TokenCheck::UNKNOWN;
  std::string uid;  // set for BANNED and OK
};

class DeviceStore {
 public:
  // Opens (or creates) the database; ":memory:" keeps everything in memory. Throws on failure.
  explicit DeviceStore(const std::string& path);
  ~DeviceStore();
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  Registration register_device();
  [[nodiscard]] TokenResult check_token(const std::string& token);
  // Bans a registered device; false when no such device exists.
  bool ban(const std::string& uid);
  bool unban(const std::string& uid);
  [[nodiscard]] bool is_banned(const std::string& uid);
  [[nodiscard]] long long device_count();

 private:
  class Statement;
  void exec(const char* sql);

  sqlite3* db_ = nullptr;
};

}  // namespace orvane::server
