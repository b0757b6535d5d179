#include "client/modules/websocket_transport.h"

#include <QByteArray>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "client/modules/protocol.h"
#include "client/modules/thread_group.h"
#include "client/modules/thread_inbox.h"
#include "client/os/thread_name.h"

namespace orvane {

namespace {

// One attempt as other threads see it: a way to run code on the attempt's thread, where the
// socket lives. `socket` is touched only on that thread.
struct Link {
  std::mutex mutex;
  std::shared_ptr<ThreadInbox> inbox;  // set once the attempt's thread is up
  std::thread::id owner;
  QWebSocket* socket = nullptr;
  // Sends handed over by other threads and not yet written; bounds what may pile up.
  std::atomic<std::size_t> pending{0};
  // Attempt thread only. Sends from other threads wait until on_connected has returned, so
  // whatever it sends itself (the authentication) is the first frame on the connection.
  bool gate_open = false;
  std::deque<std::string> waiting;

  void attach(QWebSocket* s, std::shared_ptr<ThreadInbox> box) {
    const std::lock_guard lock(mutex);
    socket = s;
    inbox = std::move(box);
    owner = std::this_thread::get_id();
  }
  // On the attempt's thread, before the socket goes.
  void detach() {
    const std::lock_guard lock(mutex);
    inbox.reset();
    socket = nullptr;
  }
  // Runs `task` on the attempt's thread; false when that thread no longer takes tasks.
  bool post(std::function<void()> task) {
    std::shared_ptr<ThreadInbox> box;
    {
      const std::lock_guard lock(mutex);
      box = inbox;
    }
    return box && box->post(std::move(task));
  }
  [[nodiscard]] bool on_own_thread() {
    const std::lock_guard lock(mutex);
    return inbox && owner == std::this_thread::get_id();
  }
};

bool write_text(QWebSocket& socket, const std::string& text) {
  if (socket.state() != QAbstractSocket::ConnectedState) {
    return false;
  }
  return socket.sendTextMessage(QString::fromStdString(text)) == static_cast<qint64>(text.size());
}

// On the attempt's thread: a send handed over by another thread, written now or, before the
// gate opens, kept for it.
void write_handed_over(Link& link, std::string text) {
  if (link.socket == nullptr) {
    return;
  }
  if (!link.gate_open) {
    link.waiting.push_back(std::move(text));
    return;
  }
  write_text(*link.socket, text);
  --link.pending;
}

// On the attempt's thread, once on_connected has returned: what waited leaves, in order.
void open_gate(Link& link) {
  link.gate_open = true;
  while (!link.waiting.empty() && link.socket != nullptr) {
    write_text(*link.socket, link.waiting.front());
    link.waiting.pop_front();
    --link.pending;
  }
}

// Wakes a ping thread: with the pong, or as soon as the pong can no longer come.
struct PongWaiter {
  enum class Outcome { PENDING, PONG, GONE };
  std::mutex mutex;
  std::condition_variable changed;
  Outcome outcome = Outcome::PENDING;

  void finish(Outcome result) {
    {
      const std::lock_guard lock(mutex);
      if (outcome == Outcome::PENDING) {
        outcome = result;
      }
    }
    changed.notify_all();
  }
  // PENDING when the time-out passed first.
  Outcome wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, timeout, [&] { return outcome != Outcome::PENDING; });
    return outcome;
  }
};

// Kept by the ping task and the pong handler; when both are gone without a pong (task
// dropped, socket destroyed), the waiting thread is released at once.
struct PongAbandon {
  explicit PongAbandon(std::shared_ptr<PongWaiter> w) : waiter(std::move(w)) {}
  PongAbandon(const PongAbandon&) = delete;
  PongAbandon& operator=(const PongAbandon&) = delete;
  ~PongAbandon() { waiter->finish(PongWaiter::Outcome::GONE); }
  std::shared_ptr<PongWaiter> waiter;
};

std::optional<nlohmann::json> parse_frame(const QString& text) {
  auto value = nlohmann::json::parse(text.toStdString(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

struct WebSocketTransport::Shared {
  OnConnected on_connected;
  OnFrame on_frame;
  OnClosed on_closed;
  std::chrono::milliseconds open_timeout;
  std::chrono::milliseconds pong_timeout;

  // Guards `current` and `attempts`; the generation is also read without it.
  std::mutex mutex;
  std::atomic<std::uint64_t> generation{0};
  std::shared_ptr<Link> current;
  std::map<std::uint64_t, std::shared_ptr<Link>> attempts;  // every attempt whose thread runs

  std::atomic<int> rtt_ms{-1};
  std::atomic<std::uint64_t> ping_seq{0};

  // Attempt and ping threads.
  ThreadGroup threads;
};

namespace {

using Shared = WebSocketTransport::Shared;

// One connection attempt, from opening to the end of its stream, on its own thread.
class Attempt {
 public:
  Attempt(std::shared_ptr<Shared> shared, std::shared_ptr<Link> link, std::uint64_t generation)
      : s_(std::move(shared)), link_(std::move(link)), g_(generation) {}

  // The close code to report.
  int run(const QUrl& url) {
    QEventLoop loop;  // first: it gives this thread its event dispatcher
    QWebSocket socket;
    QTimer open_timer;
    loop_ = &loop;
    socket_ = &socket;
    socket.setMaxAllowedIncomingMessageSize(WebSocketTransport::MAX_FRAME_BYTES);
    socket.setMaxAllowedIncomingFrameSize(WebSocketTransport::MAX_FRAME_BYTES);
    auto inbox = std::make_shared<ThreadInbox>();
    link_->attach(&socket, inbox);

    open_timer.setSingleShot(true);
    QObject::connect(&open_timer, &QTimer::timeout, [this] { end(true); });
    // Emitted when a closing handshake starts: the server's close frame, or a message over the
    // size limit. Without one, the connection broke and no close code is known.
    QObject::connect(&socket, &QWebSocket::aboutToClose, [this] { close_frame_ = true; });
    QObject::connect(&socket, &QWebSocket::connected, [this, &open_timer] {
      open_timer.stop();
      on_open();
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
      if (ended_) {
        return;
      }
      if (in_connected_) {
        held_.push_back(text);  // frames wait until on_connected has returned
        return;
      }
      deliver(text);
    });
    QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), [this] {
      if (!opened_) {
        end(true);  // refused, unreachable, TLS or handshake failure
      }
    });
    QObject::connect(&socket, &QWebSocket::stateChanged, [this](QAbstractSocket::SocketState state) {
      if (state == QAbstractSocket::UnconnectedState) {
        loop_->quit();
      }
    });

    if (current()) {
      QTimer::singleShot(0, &socket, [this, &socket, &open_timer, url] {
        open_timer.start(s_->open_timeout);
        socket.open(QNetworkRequest(url));
      });
      loop.exec();
    }

    const int code =
        (!abnormal_ && close_frame_) ? static_cast<int>(socket.closeCode()) : protocol::WS_ABNORMAL;
    inbox->close();  // pending sends and pings are released unrun
    link_->detach();
    QObject::disconnect(&socket, nullptr, nullptr, nullptr);
    socket.abort();
    return code;
  }

 private:
  [[nodiscard]] bool current() const { return s_->generation.load() == g_; }

  // Stops the attempt; `abnormal` forces the report of 1006.
  void end(bool abnormal) {
    abnormal_ = abnormal_ || abnormal;
    ended_ = true;
    socket_->abort();
    loop_->quit();
  }

  void on_open() {
    bool stale = false;
    {
      const std::lock_guard lock(s_->mutex);
      if (current()) {
        s_->current = link_;
      } else {
        stale = true;
      }
    }
    if (stale) {
      end(false);  // superseded while opening: close again, report nothing
      return;
    }
    opened_ = true;
    if (current() && s_->on_connected) {
      in_connected_ = true;
      try {
        s_->on_connected();
      } catch (...) {
        abnormal_ = true;
      }
      in_connected_ = false;
      if (abnormal_) {
        end(true);
        return;
      }
    }
    if (!ended_) {
      open_gate(*link_);
    }
    // Held frames arrived before any that follow; they are delivered even when the server has
    // closed meanwhile, as the close comes after them.
    while (!held_.empty() && !ended_) {
      const QString text = std::move(held_.front());
      held_.pop_front();
      deliver(text);
    }
  }

  void deliver(const QString& text) {
    if (!current()) {
      end(false);
      return;
    }
    auto frame = parse_frame(text);
    if (!frame || !s_->on_frame) {
      return;  // not a JSON object: dropped, the connection stays
    }
    try {
      s_->on_frame(*frame);
    } catch (...) {
      end(true);
    }
  }

  std::shared_ptr<Shared> s_;
  std::shared_ptr<Link> link_;
  std::uint64_t g_;
  QEventLoop* loop_ = nullptr;
  QWebSocket* socket_ = nullptr;
  bool opened_ = false;
  bool abnormal_ = false;
  bool close_frame_ = false;
  bool in_connected_ = false;
  bool ended_ = false;
  std::deque<QString> held_;
};

void run_attempt(const std::shared_ptr<Shared>& s, const std::shared_ptr<Link>& link,
                 std::uint64_t generation, const std::string& url) {
  set_thread_name("orvane-ws");
  QThread::currentThread()->setObjectName(QStringLiteral("orvane-ws"));
  const int code = Attempt(s, link, generation).run(QUrl(QString::fromStdString(url)));
  bool still_current = false;
  {
    const std::lock_guard lock(s->mutex);
    s->attempts.erase(generation);
    still_current = s->generation.load() == generation;
    if (still_current && s->current == link) {
      s->current.reset();
    }
  }
  if (still_current && s->on_closed) {
    try {
      s->on_closed(code);
    } catch (...) {
      // the owner's failure has nowhere further to go
    }
  }
}

void run_ping(const std::shared_ptr<Shared>& s, const std::shared_ptr<Link>& link,
              const WebSocketTransport::OnRtt& on_result, const WebSocketTransport::OnMissed& on_missed) {
  set_thread_name("orvane-ws-ping");
  auto waiter = std::make_shared<PongWaiter>();
  const QByteArray payload = QByteArray::number(static_cast<qulonglong>(s->ping_seq.fetch_add(1)));
  const auto started = std::chrono::steady_clock::now();
  {
    auto abandon = std::make_shared<PongAbandon>(waiter);
    const bool posted = link->post([link, payload, abandon] {
      QWebSocket* socket = link->socket;
      if (socket == nullptr || socket->state() != QAbstractSocket::ConnectedState) {
        return;
      }
      auto connection = std::make_shared<QMetaObject::Connection>();
      *connection = QObject::connect(socket, &QWebSocket::pong, socket,
                                     [payload, abandon, connection](quint64, const QByteArray& got) {
                                       if (got != payload) {
                                         return;  // another measurement's pong
                                       }
                                       abandon->waiter->finish(PongWaiter::Outcome::PONG);
                                       QObject::disconnect(*connection);
                                     });
      socket->ping(payload);
    });
    if (!posted) {
      return;
    }
  }
  const auto outcome = waiter->wait(s->pong_timeout);
  if (outcome == PongWaiter::Outcome::PENDING) {
    if (on_missed) {
      on_missed();  // no pong in time on a connection that is still there
    }
    return;
  }
  if (outcome == PongWaiter::Outcome::GONE) {
    return;  // the connection went away: that is reported as its end
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const int ms = static_cast<int>(elapsed.count());
  s->rtt_ms.store(ms);
  if (on_result) {
    on_result(ms);
  }
}

}  // namespace

WebSocketTransport::WebSocketTransport(OnConnected on_connected, OnFrame on_frame, OnClosed on_closed,
                                       std::chrono::milliseconds open_timeout,
                                       std::chrono::milliseconds pong_timeout)
    : shared_(std::make_shared<Shared>()) {
  shared_->on_connected = std::move(on_connected);
  shared_->on_frame = std::move(on_frame);
  shared_->on_closed = std::move(on_closed);
  shared_->open_timeout = open_timeout;
  shared_->pong_timeout = pong_timeout;
}

WebSocketTransport::~WebSocketTransport() {
  close();
}

void WebSocketTransport::connect(const std::string& url) {
  close();
  auto link = std::make_shared<Link>();
  std::uint64_t generation = 0;
  {
    const std::lock_guard lock(shared_->mutex);
    generation = ++shared_->generation;
    shared_->attempts[generation] = link;
  }
  shared_->threads.spawn([s = shared_, link, generation, url] {
    run_attempt(s, link, generation, url);
    s->threads.finished();
  });
}

void WebSocketTransport::close() {
  std::shared_ptr<Link> current;
  std::vector<std::shared_ptr<Link>> attempts;
  {
    const std::lock_guard lock(shared_->mutex);
    current = std::move(shared_->current);
    shared_->current.reset();
    ++shared_->generation;
    for (const auto& [generation, link] : shared_->attempts) {
      attempts.push_back(link);
    }
  }
  // Every attempt still running is now stale: end it rather than let it finish opening.
  for (const auto& link : attempts) {
    const bool is_current = link == current;
    link->post([link, is_current] {
      if (link->socket == nullptr) {
        return;
      }
      if (is_current && link->socket->state() == QAbstractSocket::ConnectedState) {
        link->socket->close();
      } else {
        link->socket->abort();
      }
    });
  }
}

bool WebSocketTransport::connected() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->current != nullptr;
}

bool WebSocketTransport::send(const nlohmann::ordered_json& frame) {
  try {
    return send_text(frame.dump());
  } catch (...) {
    return false;  // e.g. text that is not UTF-8
  }
}

bool WebSocketTransport::send(const nlohmann::json& frame) {
  try {
    return send_text(frame.dump());
  } catch (...) {
    return false;
  }
}

bool WebSocketTransport::send_text(std::string text) {
  std::shared_ptr<Link> link;
  {
    const std::lock_guard lock(shared_->mutex);
    link = shared_->current;
  }
  if (!link) {
    return false;
  }
  if (link->on_own_thread()) {
    return link->socket != nullptr && write_text(*link->socket, text);
  }
  // Handed over, never waited for: the receive thread may be busy in a callback for long,
  // and that callback may itself be waiting for the caller.
  if (link->pending.fetch_add(1) >= MAX_PENDING_SENDS) {
    --link->pending;
    return false;
  }
  return link->post([link, text = std::move(text)]() mutable { write_handed_over(*link, std::move(text)); });
}

void WebSocketTransport::ping(OnRtt on_result, OnMissed on_missed) {
  std::shared_ptr<Link> link;
  {
    const std::lock_guard lock(shared_->mutex);
    link = shared_->current;
  }
  if (!link) {
    return;
  }
  shared_->threads.spawn(
      [s = shared_, link, on_result = std::move(on_result), on_missed = std::move(on_missed)] {
        run_ping(s, link, on_result, on_missed);
        s->threads.finished();
      });
}

std::optional<int> WebSocketTransport::rtt_ms() const {
  const int value = shared_->rtt_ms.load();
  return value < 0 ? std::nullopt : std::optional<int>(value);
}

bool WebSocketTransport::wait_idle(std::chrono::milliseconds timeout) const {
  return shared_->threads.wait_idle(timeout);
}

}  // namespace orvane
