/*
 * Runs a WebSocket server on loopback in its own thread with its own Qt event loop, for client
 * tests to script and observe. The constructor starts the thread, and serve() builds the server
 * there, publishes its port and a ThreadInbox through the shared State, then blocks in the loop.
 * Test-thread calls read State under its mutex or wait on its condition variable, while anything
 * that touches peers or sockets is posted through the inbox to run on the server thread. The
 * destructor thaws any freeze, posts a quit, and joins once serve() has closed the inbox, the
 * server and the peers. RefusingPort and SilentListener bind raw loopback sockets to give tests a
 * port that refuses connections and one that never answers.
 */
#include "tests/client/modules/ws_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QEventLoop>
#include <QHostAddress>
#include <QWebSocket>
#include <QWebSocketServer>

#include <future>
#include <stdexcept>

#include "client/modules/protocol.h"
#include "client/modules/thread_inbox.h"

namespace orvane::testing {

// Held through shared_ptr by both threads, so the lambdas in serve() keep it alive while
// WsTestServer is being destroyed. Fields from mutex down to inbox are guarded by mutex, and
// writers notify changed after updating them so that wait() checks its predicate again.
struct WsTestServer::State {
  // Set by the constructor before the server thread starts and only read there afterwards, so they
  // need no lock; either may be empty and is then skipped.
  OnConnect on_connect;
  OnText on_text;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Becomes true once serve() has published port and inbox; the constructor waits for it.
  bool ready = false;
  int port = 0;
  int connections = 0;
  int disconnections = 0;
  // True while freeze() wants the server thread held; the posted task sleeps on changed until
  // thaw() clears it.
  bool frozen = false;
  // Each text frame from any peer, in arrival order, tagged with its peer's index.
  std::vector<Message> received;
  // Null until serve() is ready; this is how the test thread posts tasks to the server thread.
  std::shared_ptr<ThreadInbox> inbox;

  // Server thread only.
  QEventLoop* loop = nullptr;
  // unique_ptr keeps each Peer at a fixed address while the vector grows, which the raw peer
  // pointers captured by socket handlers need.
  std::vector<std::unique_ptr<Peer>> peers;

  // Returns false on timeout. pred runs with mutex held, so it may read guarded fields directly.
  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return pred(); });
  }
};

// The Peer methods call their socket directly, so they belong on the server thread: inside a
// callback or through with_peer.
void WsTestServer::Peer::send_text(const std::string& text) {
  socket_->sendTextMessage(QString::fromStdString(text));
}
void WsTestServer::Peer::send_binary(const QByteArray& bytes) {
  socket_->sendBinaryMessage(bytes);
}
void WsTestServer::Peer::close(int code) {
  // The integer is cast straight to a Qt close code, so a test can send any code number.
  socket_->close(static_cast<QWebSocketProtocol::CloseCode>(code));
}
void WsTestServer::Peer::drop() {
  socket_->abort();
}

namespace {

// Body of the server thread. Everything it creates lives on its stack and ends when loop.exec()
// returns and the function unwinds.
void serve(const std::shared_ptr<WsTestServer::State>& state) {
  QEventLoop loop;
  QWebSocketServer server(QStringLiteral("orvane-test"), QWebSocketServer::NonSecureMode);
  // Port 0 asks the system for a free port, read back by serverPort() below.
  if (!server.listen(QHostAddress::LocalHost, 0)) {
    throw std::runtime_error("test server cannot listen");
  }
  auto inbox = std::make_shared<ThreadInbox>();
  // Stored before the inbox is published, so a quit task posted through the inbox finds it set.
  state->loop = &loop;
  QObject::connect(&server, &QWebSocketServer::newConnection, [&server, state] {
    // One signal can stand for several queued connections, so all of them are drained.
    while (server.hasPendingConnections()) {
      QWebSocket* socket = server.nextPendingConnection();
      socket->setParent(&server);  // goes with the server, and with it the handlers below
      int index = 0;
      {
        const std::lock_guard lock(state->mutex);
        // Indexes count from 0 in accept order and are never reused; the third client accepted
        // gets 2.
        index = state->connections++;
      }
      state->changed.notify_all();
      state->peers.push_back(std::make_unique<WsTestServer::Peer>(index, socket));
      WsTestServer::Peer* peer = state->peers.back().get();
      QObject::connect(socket, &QWebSocket::textMessageReceived, [state, peer](const QString& text) {
        // Parses without exceptions; text that is not JSON is recorded as null so it still shows
        // up in received().
        auto frame = nlohmann::json::parse(text.toStdString(), nullptr, false);
        if (frame.is_discarded()) {
          frame = nullptr;
        }
        {
          // Recorded and notified before on_text runs, so a waiting test sees the frame even while
          // the script is still handling it.
          const std::lock_guard lock(state->mutex);
          state->received.push_back({peer->index(), frame});
        }
        state->changed.notify_all();
        if (state->on_text) {
          state->on_text(*peer, frame);
        }
      });
      // Counts each socket that ends; wait_disconnections compares against this running total.
      QObject::connect(socket, &QWebSocket::disconnected, [state] {
        {
          const std::lock_guard lock(state->mutex);
          ++state->disconnections;
        }
        state->changed.notify_all();
      });
      if (state->on_connect) {
        state->on_connect(*peer);
      }
    }
  });
  {
    // Port, inbox and ready are published together under one lock, so a waiter that sees ready
    // also sees the other two.
    const std::lock_guard lock(state->mutex);
    state->port = server.serverPort();
    state->inbox = inbox;
    state->ready = true;
  }
  state->changed.notify_all();
  // Runs until a posted task calls quit. Tasks posted by stall or freeze hold the loop while they
  // run.
  loop.exec();
  // Closed first, ahead of the server and the peers its tasks would act on.
  inbox->close();
  server.close();
  state->peers.clear();
}

}  // namespace

// Blocks up to 10 seconds for serve() to report ready before returning.
WsTestServer::WsTestServer(OnConnect on_connect, OnText on_text) : state_(std::make_shared<State>()) {
  state_->on_connect = std::move(on_connect);
  state_->on_text = std::move(on_text);
  thread_ = std::thread([state = state_] { serve(state); });
  state_->wait(std::chrono::seconds(10), [&] { return state_->ready; });
}

// thaw() comes first, because a frozen server thread would never reach the quit task and join
// would hang. The inbox is copied under the lock and is null if serve() never got ready.
WsTestServer::~WsTestServer() {
  thaw();
  std::shared_ptr<ThreadInbox> inbox;
  {
    const std::lock_guard lock(state_->mutex);
    inbox = state_->inbox;
  }
  if (inbox) {
    inbox->post([state = state_] { state->loop->quit(); });
  }
  thread_.join();
}

std::string WsTestServer::url() const {
  const std::lock_guard lock(state_->mutex);
  return "ws://127.0.0.1:" + std::to_string(state_->port) + "/ws";
}

std::string WsTestServer::host() const {
  const std::lock_guard lock(state_->mutex);
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

int WsTestServer::connections() const {
  const std::lock_guard lock(state_->mutex);
  return state_->connections;
}

// count is a total since start, not the number open now; after one reconnect, wait_connections(2)
// succeeds.
bool WsTestServer::wait_connections(int count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->connections >= count; });
}

bool WsTestServer::wait_disconnections(int count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->disconnections >= count; });
}

// Returns a copy taken under the lock, so the caller can inspect it while the server keeps
// appending.
std::vector<WsTestServer::Message> WsTestServer::received() const {
  const std::lock_guard lock(state_->mutex);
  return state_->received;
}

namespace {
// Compares protocol::frame_type of each recorded frame; callers hold the mutex.
std::size_t count_of(const std::vector<WsTestServer::Message>& messages, const std::string& type) {
  std::size_t n = 0;
  for (const auto& m : messages) {
    if (protocol::frame_type(m.frame) == type) {
      ++n;
    }
  }
  return n;
}
}  // namespace

// Recounts all received frames on each wakeup, and count is a total since start: asking for 2
// succeeds on the second frame of that type ever recorded.
bool WsTestServer::wait_type(const std::string& type, std::size_t count,
                             std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return count_of(state_->received, type) >= count; });
}

std::size_t WsTestServer::count_type(const std::string& type) const {
  const std::lock_guard lock(state_->mutex);
  return count_of(state_->received, type);
}

// Blocks on a future until the server thread has run task. If post returns false, the task is
// taken as never run and the call returns at once. It must not be called from the server thread,
// which would wait on itself.
void WsTestServer::run_on_server(std::function<void()> task) {
  std::shared_ptr<ThreadInbox> inbox;
  {
    const std::lock_guard lock(state_->mutex);
    inbox = state_->inbox;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (inbox->post([task = std::move(task), done] {
        task();
        done->set_value();
      })) {
    finished.wait();
  }
}

// action is captured by reference, which holds because run_on_server waits. An index with no peer
// runs nothing.
void WsTestServer::with_peer(int index, const std::function<void(Peer&)>& action) {
  run_on_server([this, index, &action] {
    for (auto& peer : state_->peers) {
      if (peer->index() == index) {
        action(*peer);
      }
    }
  });
}

// Returns once the sleeping task has started, not when it ends, so the test proceeds while the
// server is held for duration.
void WsTestServer::stall(std::chrono::milliseconds duration) {
  std::shared_ptr<ThreadInbox> inbox;
  {
    const std::lock_guard lock(state_->mutex);
    inbox = state_->inbox;
  }
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  inbox->post([started, duration] {
    started->set_value();
    std::this_thread::sleep_for(duration);
  });
  running.wait();
}

// frozen is set before posting, so the task's predicate already sees it. Returns as soon as the
// task runs, leaving the server thread parked on changed until thaw().
void WsTestServer::freeze() {
  std::shared_ptr<ThreadInbox> inbox;
  {
    const std::lock_guard lock(state_->mutex);
    inbox = state_->inbox;
    state_->frozen = true;
  }
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  inbox->post([state = state_, started] {
    started->set_value();
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return !state->frozen; });
  });
  running.wait();
}

// Harmless when nothing is frozen; the destructor relies on that.
void WsTestServer::thaw() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->frozen = false;
  }
  state_->changed.notify_all();
}

namespace {

int loopback_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// Bound but never listening, so connections to the port are refused.
RefusingPort::RefusingPort() {
  fd_ = loopback_socket(port_);
}
RefusingPort::~RefusingPort() {
  ::close(fd_);
}

// The backlog of 16 sets how many connections the kernel queues for it; none are ever accepted.
SilentListener::SilentListener() {
  fd_ = loopback_socket(port_);
  ::listen(fd_, 16);
}
SilentListener::~SilentListener() {
  ::close(fd_);
}

}  // namespace orvane::testing
