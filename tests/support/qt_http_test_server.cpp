/*
 * Runs the scripted server on a worker QThread. start() builds the listener there through a
 * blocking queued call, so the port is known when the constructor returns. Each accepted socket
 * buffers bytes until the blank line that ends the headers. answer() then looks the path up in
 * replies_, counts the hit and writes the reply. Tests call serve() and hits() from their own
 * thread, so both maps share mutex_.
 */
#include "tests/support/qt_http_test_server.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>

#include <stdexcept>

namespace orvane::testing {

QtHttpTestServer::QtHttpTestServer() {
  start(nullptr);
}

QtHttpTestServer::QtHttpTestServer(const TlsIdentity& tls) {
  start(&tls);
}

void QtHttpTestServer::start(const TlsIdentity* tls) {
  tls_ = tls != nullptr;
  context_ = new QObject;
  context_->moveToThread(&thread_);
  thread_.start();
  // Blocking: the constructor waits until the lambda has run, so `tls` still points at the
  // caller's identity and port_ is written before the check below reads it.
  QMetaObject::invokeMethod(
      context_,
      [this, tls] {
        if (tls != nullptr) {
          auto* secure = new QSslServer(context_);
          QSslConfiguration config = QSslConfiguration::defaultConfiguration();
          config.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(tls->certificate_pem)));
          // The key is parsed as an EC key, the kind make_self_signed_identity produces.
          config.setPrivateKey(QSslKey(QByteArray::fromStdString(tls->private_key_pem), QSsl::Ec));
          secure->setSslConfiguration(config);
          server_ = secure;
        } else {
          server_ = new QTcpServer(context_);
        }
        // On failure port_ stays 0, and the check after the call turns that into an exception.
        if (!server_->listen(QHostAddress::LocalHost, 0))
          return;
        port_ = server_->serverPort();
        // A TLS connection becomes pending only after its handshake.
        auto take = [this] {
          while (QTcpSocket* socket = server_->nextPendingConnection())
            accept(socket);
        };
        // Both signals lead to the same draining loop: whichever fires first takes every pending
        // socket, and the other then finds none.
        QObject::connect(server_, &QTcpServer::newConnection, context_, take);
        QObject::connect(server_, &QTcpServer::pendingConnectionAvailable, context_, take);
      },
      Qt::BlockingQueuedConnection);
  if (port_ == 0) {
    thread_.quit();
    thread_.wait();
    delete context_;
    throw std::runtime_error("test HTTP server cannot listen");
  }
}

QtHttpTestServer::~QtHttpTestServer() {
  // Sockets are children of the server: all go in the server's own thread.
  QMetaObject::invokeMethod(
      context_, [this] { delete server_; }, Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
  delete context_;
}

void QtHttpTestServer::serve(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

std::string QtHttpTestServer::url(const std::string& path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

int QtHttpTestServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void QtHttpTestServer::accept(QTcpSocket* socket) {
  struct Pending {
    QByteArray request;
    bool answered = false;
  };
  // Shared by every readyRead call on this socket; once the request is answered, later data is
  // still read but dropped.
  auto pending = std::make_shared<Pending>();
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, pending] {
    const QByteArray data = socket->readAll();
    if (pending->answered)
      return;
    pending->request.append(data);
    if (!pending->request.contains("\r\n\r\n"))
      return;
    pending->answered = true;
    // "GET /path HTTP/1.1"
    const auto& request = pending->request;
    const QList<QByteArray> words = request.left(request.indexOf("\r\n")).split(' ');
    // A request line without a path counts as the empty path, which answers 404 unless that path
    // was served.
    answer(socket, words.size() >= 2 ? words[1].toStdString() : std::string());
  });
}

void QtHttpTestServer::answer(QTcpSocket* socket, const std::string& path) {
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    ++hits_[path];
    const auto it = replies_.find(path);
    if (it != replies_.end()) {
      reply = it->second;
    } else {
      reply.status = 404;
      reply.body = "not found";
    }
  }
  // A SILENT reply still counts the hit but leaves the socket open and unanswered.
  if (reply.ending == Ending::SILENT)
    return;
  const std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                           " Scripted\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: " +
                           std::to_string(reply.body.size()) + "\r\nConnection: close\r\n" +
                           (reply.location.empty() ? "" : "Location: " + reply.location + "\r\n") + "\r\n";
  socket->write(head.data(), static_cast<qint64>(head.size()));
  // Content-Length always announces the full body, but CUT_OFF and STALL write only the first
  // `sent` bytes. For a 100-byte body with sent 40, 40 bytes go out and 60 never come.
  const std::size_t body_bytes =
      reply.ending == Ending::COMPLETE ? reply.body.size() : std::min(reply.sent, reply.body.size());
  socket->write(reply.body.data(), static_cast<qint64>(body_bytes));
  if (reply.ending != Ending::STALL)
    socket->disconnectFromHost();
}

}  // namespace orvane::testing
