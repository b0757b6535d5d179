#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>

#include <nlohmann/json.hpp>

class QWebSocket;

namespace orvane::testing {

// A scriptable WebSocket server on 127.0.0.1 (ephemeral port) with its own thread and event
// loop. The scripts run on that thread; every text message a client sends is recorded.
class WsTestServer {
 public:
  // One accepted connection, as the scripts see it (server thread only).
  class Peer {
   public:
    Peer(int index, QWebSocket* socket) : index_(index), socket_(socket) {}
    [[nodiscard]] int index() const { return index_; }  // 0 for the first connection
    void send_text(const std::string& text);
    void send_json(const nlohmann::json& frame) { send_text(frame.dump()); }
    void send_binary(const QByteArray& bytes);
    void close(int code);
    void drop();  // ends the TCP connection without a close frame

   private:
    int index_;
    QWebSocket* socket_;
  };
  struct Message {
    int peer;
    nlohmann::json frame;  // null when the text was not JSON
  };
  using OnConnect = std::function<void(Peer&)>;
  using OnText = std::function<void(Peer&, const nlohmann::json&)>;

  explicit WsTestServer(OnConnect on_connect = {}, OnText on_text = {});
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  [[nodiscard]] std::string url() const;   // ws://127.0.0.1:{port}/ws
  [[nodiscard]] std::string host() const;  // http://127.0.0.1:{port}

  [[nodiscard]] int connections() const;
  bool wait_connections(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections whose socket has closed on the server's side.
  bool wait_disconnections(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  [[nodiscard]] std::vector<Message> received() const;
  // Waits until `count` recorded messages have the given `type`.
  bool wait_type(const std::string& type, std::size_t count,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  [[nodiscard]] std::size_t count_type(const std::string& type) const;

  // Runs `action` on connection `index` on the server's thread and waits for it.
  void with_peer(int index, const std::function<void(Peer&)>& action);
  // Blocks the server's thread for `duration`: nothing is answered meanwhile, pongs included.
  void stall(std::chrono::milliseconds duration);
  // Blocks the server's thread until thaw() (or the server's end): a peer that stops answering
  // anything, pings included, while its connections stay open.
  void freeze();
  void thaw();

  struct State;

 private:
  void run_on_server(std::function<void()> task);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A TCP port on 127.0.0.1 on which nothing listens (bound, so nobody else takes it meanwhile):
// connecting is refused at once.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP listener on 127.0.0.1 that never accepts: connections open at the TCP level and then
// hear nothing, so a WebSocket handshake never completes.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace orvane::testing
