#pragma once

// Registered devices and bans, kept in SQLite (WAL mode). A device token is "<uid>.<secret>";
// only the SHA-256 of the secret is stored, and it is compared in constant time after the row
// is found by uid. Every statement is prepared; no SQL text is ever built from input. Every
// operation throws StoreError when the database fails.

#include <memory>
#include <optional>
#include <string>

#include "server/database.h"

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
  // Works in `db`, creating its table when missing.
  explicit DeviceStore(Database& db);
  // Opens its own database at `path` (":memory:" keeps everything in memory).
  explicit DeviceStore(const std::string& path);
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
  std::unique_ptr<Database> own_;  // set by the path constructor only
  Database& db_;
};

}  // namespace orvane::server
