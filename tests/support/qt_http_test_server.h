#pragma once

#include <QThread>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "tests/support/self_signed_identity.h"

class QObject;
class QTcpServer;
class QTcpSocket;

namespace orvane::testing {

// A small HTTP/1.1 server on 127.0.0.1 and an ephemeral port, running in its own thread, that
// answers each path with a scripted reply, including replies that misbehave.
class QtHttpTestServer {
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

  using TlsIdentity = orvane::testing::TlsIdentity;

  // Plain HTTP; or HTTPS with `tls` as the server's identity.
  QtHttpTestServer();
  explicit QtHttpTestServer(const TlsIdentity& tls);
  ~QtHttpTestServer();
  QtHttpTestServer(const QtHttpTestServer&) = delete;
  QtHttpTestServer& operator=(const QtHttpTestServer&) = delete;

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

}  // namespace orvane::testing
