/*
 * Serves HTTP on a loopback socket from one background thread, which accepts and handles
 * connections one at a time. handle() reads the headers up to the blank line, then as many body
 * bytes as Content-Length announces. It records the request line and body, then asks the script
 * for a reply by the request's index. Requests are stored under mutex_, so tests may read them
 * while the thread runs. A hanging reply parks its socket in held_ and returns at once, so later
 * connections are still served.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

// A tiny HTTP/1.1 responder on 127.0.0.1 (ephemeral port) for POST /register: one request per
// connection, answered as the script says, or never (`hang`) until the server goes away.
class RawHttpTestServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool hang = false;
  };
  struct Request {
    std::string line;  // "POST /register HTTP/1.1"
    std::string body;
  };
  // Called with the number of the request (0 for the first).
  using Script = std::function<Reply(int)>;

  // Binding port 0 picks an ephemeral port, which getsockname reads back; the thread starts only
  // after port_ is set.
  explicit RawHttpTestServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      throw std::runtime_error("http test server cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~RawHttpTestServer() {
    // Set before the shutdown, so the failing accept4 in serve() returns instead of retrying.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
    thread_.join();
    ::close(listen_fd_);
    for (int fd : held_) {
      ::close(fd);
    }
  }
  RawHttpTestServer(const RawHttpTestServer&) = delete;
  RawHttpTestServer& operator=(const RawHttpTestServer&) = delete;

  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::vector<Request> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  [[nodiscard]] int count() const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(requests_.size());
  }

  // A registration answer with the given pair.
  static Reply pair(const std::string& uid, const std::string& token) {
    // uid and token are inserted verbatim between the JSON quotes.
    return {200, R"({"uid":")" + uid + R"(","device_token":")" + token + R"("})"};
  }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept while not stopping is simply retried.
      if (fd < 0) {
        if (stopping_) {
          return;
        }
        continue;
      }
      handle(fd);
    }
  }

  void handle(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t header_end = std::string::npos;
    // A connection that closes before the blank line is dropped without being recorded or
    // answered.
    while (header_end == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      data.append(buffer, static_cast<std::size_t>(n));
      header_end = data.find("\r\n\r\n");
    }
    std::size_t body_length = 0;
    std::string lower = data.substr(0, header_end);
    for (auto& c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (const auto at = lower.find("content-length:"); at != std::string::npos) {
      // The offset 15 is the length of "content-length:", and stoul skips the spaces after it, so
      // "Content-Length: 42" gives 42.
      body_length = std::stoul(lower.substr(at + 15));
    }
    // A body cut short by the client is recorded as far as it came.
    while (data.size() < header_end + 4 + body_length) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
    int index = 0;
    {
      const std::lock_guard lock(mutex_);
      // The index is the request's position in requests_; the script runs after the lock is
      // released.
      index = static_cast<int>(requests_.size());
      requests_.push_back({data.substr(0, data.find("\r\n")), data.substr(header_end + 4)});
    }
    const Reply reply = script_(index);
    if (reply.hang) {
      held_.push_back(fd);  // answered never; closed when the server goes
      return;
    }
    const std::string answer =
        "HTTP/1.1 " + std::to_string(reply.status) +
        " Test\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
        "\r\nConnection: close\r\n\r\n" + reply.body;
    std::size_t sent = 0;
    // Writes until the whole answer is out or the peer stops taking data, then closes.
    while (sent < answer.size()) {
      const ssize_t n = ::write(fd, answer.data() + sent, answer.size() - sent);
      if (n <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<int> held_;  // server thread only, then the destructor
};

}  // namespace orvane::testing
