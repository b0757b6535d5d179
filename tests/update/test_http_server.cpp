/*
 * Runs a loopback HTTP/1.1 server on a dedicated QThread that answers each request path with a
 * reply scripted through serve, and builds throwaway TLS identities with OpenSSL. start creates
 * the listening server inside the worker thread and blocks until it has a port. Each accepted
 * socket gathers bytes until the header terminator, then answer looks up the path, counts the hit
 * and writes the scripted head and body. The reply and hit maps are shared between the test thread
 * and the worker, so every access goes through mutex_.
 */
#include "tests/update/test_http_server.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace orvane::testing {

TestHttpServer::TestHttpServer() {
  start(nullptr);
}

TestHttpServer::TestHttpServer(const TlsIdentity& tls) {
  start(&tls);
}

// tls points to the caller's identity and is read only inside the blocking call below, so it only
// has to live until the constructor returns.
void TestHttpServer::start(const TlsIdentity* tls) {
  tls_ = tls != nullptr;
  // context_ has no parent so it can be moved to thread_; the server and its sockets are created
  // under it and so live in that thread.
  context_ = new QObject;
  context_->moveToThread(&thread_);
  thread_.start();
  // BlockingQueuedConnection runs the setup in thread_ and waits for it, so port_ is already set
  // when it is checked below; thread_ must be running first or this call would never return.
  QMetaObject::invokeMethod(
      context_,
      [this, tls] {
        if (tls != nullptr) {
          auto* secure = new QSslServer(context_);
          QSslConfiguration config = QSslConfiguration::defaultConfiguration();
          config.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(tls->certificate_pem)));
          // The key is read as EC, which matches the P-256 key that make_self_signed_identity
          // produces.
          config.setPrivateKey(QSslKey(QByteArray::fromStdString(tls->private_key_pem), QSsl::Ec));
          secure->setSslConfiguration(config);
          server_ = secure;
        } else {
          server_ = new QTcpServer(context_);
        }
        // Port 0 asks the system for a free port; if listening fails, port_ stays 0 and the
        // constructor throws.
        if (!server_->listen(QHostAddress::LocalHost, 0))
          return;
        port_ = server_->serverPort();
        // A TLS connection becomes pending only after its handshake.
        auto take = [this] {
          while (QTcpSocket* socket = server_->nextPendingConnection())
            accept(socket);
        };
        // Connecting both signals serves plain and TLS servers alike; take drains the whole queue,
        // so a second signal for an empty queue does nothing.
        QObject::connect(server_, &QTcpServer::newConnection, context_, take);
        QObject::connect(server_, &QTcpServer::pendingConnectionAvailable, context_, take);
      },
      Qt::BlockingQueuedConnection);
  // A constructor that throws runs no destructor, so the thread and context are stopped and freed
  // here by hand.
  if (port_ == 0) {
    thread_.quit();
    thread_.wait();
    delete context_;
    throw std::runtime_error("test HTTP server cannot listen");
  }
}

TestHttpServer::~TestHttpServer() {
  // Sockets are children of the server: all go in the server's own thread.
  QMetaObject::invokeMethod(
      context_, [this] { delete server_; }, Qt::BlockingQueuedConnection);
  // The thread is stopped and joined before context_ is deleted from this thread, because context_
  // belongs to thread_.
  thread_.quit();
  thread_.wait();
  delete context_;
}

// A later serve for the same path replaces the earlier reply; the worker copies replies under the
// same mutex, so the next request sees the change.
void TestHttpServer::serve(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

std::string TestHttpServer::url(const std::string& path) const {
  // port_ is written only during start, before the constructor returns, so it is read here without
  // the lock.
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

int TestHttpServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

// Each connection gets its own Pending buffer, shared by the lambda, so a request split across
// several reads is joined until the blank line that ends the headers. Only the first request on a
// connection is answered, and request bodies are never awaited.
void TestHttpServer::accept(QTcpSocket* socket) {
  struct Pending {
    QByteArray request;
    bool answered = false;
  };
  auto pending = std::make_shared<Pending>();
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, pending] {
    // Data is read even after the answer so that it does not pile up in the socket's buffer.
    const QByteArray data = socket->readAll();
    if (pending->answered)
      return;
    pending->request.append(data);
    if (!pending->request.contains("\r\n\r\n"))
      return;
    pending->answered = true;
    // "GET /path HTTP/1.1"
    const auto& request = pending->request;
    // Takes the request line up to the first CRLF and splits it on spaces: for "GET /a?x
    // HTTP/1.1", words[1] is "/a?x", query included. A line with fewer than two words is answered
    // as the empty path, which gets 404 unless it was scripted.
    const QList<QByteArray> words = request.left(request.indexOf("\r\n")).split(' ');
    answer(socket, words.size() >= 2 ? words[1].toStdString() : std::string());
  });
}

// The reply is copied under the lock and written without it; every request counts a hit, including
// 404 and SILENT ones.
void TestHttpServer::answer(QTcpSocket* socket, const std::string& path) {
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
  // SILENT leaves the socket open and unanswered until the server is deleted.
  if (reply.ending == Ending::SILENT)
    return;
  // Content-Length always announces the full body, so CUT_OFF and STALL send less than they
  // announce: for a 10-byte body with sent 4, the head says 10 and only 4 bytes follow; a sent
  // larger than the body is capped by min.
  const std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                           " Scripted\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: " +
                           std::to_string(reply.body.size()) + "\r\nConnection: close\r\n" +
                           (reply.location.empty() ? "" : "Location: " + reply.location + "\r\n") + "\r\n";
  socket->write(head.data(), static_cast<qint64>(head.size()));
  const std::size_t body_bytes =
      reply.ending == Ending::COMPLETE ? reply.body.size() : std::min(reply.sent, reply.body.size());
  socket->write(reply.body.data(), static_cast<qint64>(body_bytes));
  // STALL keeps the connection open, so the client sees a pause rather than an end of stream.
  if (reply.ending != Ending::STALL)
    socket->disconnectFromHost();
}

namespace {

// Runs a PEM writer into a memory BIO and copies the buffered text out before the BIO is freed,
// since data points into the BIO's memory; a writer that does not return 1 throws.
std::string pem_of(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1)
    throw std::runtime_error("cannot write PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The certificate is both issuer and subject in the extension context, as a self-signed
// certificate needs; the extension is freed on both paths.
void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
    X509_EXTENSION_free(ext);
    throw std::runtime_error("cannot add a certificate extension");
  }
  X509_EXTENSION_free(ext);
}

}  // namespace

// Version value 2 means X.509 v3, which the extensions require. Validity runs from an hour before
// now to a day after, so small clock differences do not make it not yet valid. Issuer equals
// subject; CA:TRUE together with the IP SAN lets a client trust this certificate as its own root
// and match it to 127.0.0.1.
TestHttpServer::TlsIdentity make_self_signed_identity() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert)
    throw std::runtime_error("cannot make a test certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign a test certificate");
  }
  TestHttpServer::TlsIdentity identity;
  identity.certificate_pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  identity.private_key_pem = pem_of(
      [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return identity;
}

}  // namespace orvane::testing
