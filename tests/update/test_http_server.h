#pragma once

#include <QThread>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class QObject;
class QTcpServer;
class QTcpSocket;

namespace orvane::testing {

// A small HTTP/1.1 server on 127.0.0.1 and an ephemeral port, running in its own thread, that
// answers each path with a scripted reply, including replies that misbehave.
class TestHttpServer {
 public:
  enum class Ending {
    COMPLETE,  // the whole body, then the connection closes
    CUT_OFF,   // `sent` body bytes of the announced length, then the connection closes
    STALL,     // `sent` body bytes, then silence with the connection open
    SILENT,    // reads the request and never answers
  };
  struct Reply {
    int status = 200;
    std::string body;
    Ending ending = Ending::COMPLETE;
    std::size_t sent = 0;
    std::string location;  // sent as a Location header when set
  };

  // A certificate and its private key, PEM.
  struct TlsIdentity {
    std::string certificate_pem;
    std::string private_key_pem;
  };

  // Plain HTTP; or HTTPS with `tls` as the server's identity.
  TestHttpServer();
  explicit TestHttpServer(const TlsIdentity& tls);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Unknown paths answer 404.
  void serve(const std::string& path, Reply reply);
  // "http://127.0.0.1:PORT" (or https) followed by `path`.
  std::string url(const std::string& path) const;
  // How many requests for `path` arrived.
  int hits(const std::string& path) const;

 private:
  void start(const TlsIdentity* tls);
  void accept(QTcpSocket* socket);
  void answer(QTcpSocket* socket, const std::string& path);

  QThread thread_;
  QObject* context_ = nullptr;    // lives in thread_
  QTcpServer* server_ = nullptr;  // child of context_
  std::uint16_t port_ = 0;
  bool tls_ = false;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
};

// A fresh P-256 key and a self-signed certificate for 127.0.0.1 (also usable as its own CA).
TestHttpServer::TlsIdentity make_self_signed_identity();

}  // namespace orvane::testing
