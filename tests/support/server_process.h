#pragma once

// Starts the real orvane-server on 127.0.0.1, any free port, with an in-memory database, and
// tells the test where it listens. The process ends with the object (SIGTERM, then SIGKILL if
// it does not go) and dies with the test process if that is killed.
//
//   orvane::testing::ServerProcess server({.args = {"--room-size", "2"}});
//   connect to server.ws_url() / server.http_base()

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::testing {

struct ServerOptions {
  // Further flags; a flag given here overrides the defaults (--listen 127.0.0.1 --port 0
  // --db :memory: --supernode 127.0.0.1:7654).
  std::vector<std::string> args;
  // Extra environment variables for the server.
  std::vector<std::pair<std::string, std::string>> env;
};

class ServerProcess {
 public:
  // Throws std::runtime_error when the server does not start or exits before listening.
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string http_base() const;  // "http://127.0.0.1:PORT"
  [[nodiscard]] std::string ws_url() const;     // "ws://127.0.0.1:PORT/ws"

  // Sends SIGTERM and waits (SIGKILL after `grace`). Returns the exit status, or 128 + signal
  // when it was killed by one. Later calls return the same value.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // Waits for the process to end by itself (after a signal the test sent, say) without
  // signalling it. The exit status as for stop(), or nullopt when it still runs after `wait`.
  std::optional<int> wait_exit(std::chrono::milliseconds wait = std::chrono::seconds(10));

  // Lines the server printed so far (stdout and stderr).
  [[nodiscard]] std::vector<std::string> output() const;
  // Waits until a printed line contains `text`; false when it did not come in `wait`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(5));

  // Path of the orvane-server binary this build made.
  static std::string binary();

 private:
  void read_output(int fd);
  void reaped(int raw);

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace orvane::testing
