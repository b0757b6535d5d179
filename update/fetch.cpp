#include "update/fetch.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <fstream>
#include <functional>
#include <memory>

namespace orvane::update {
namespace {

// Receives the body as it arrives; answering false aborts the transfer as failed.
using BodySink = std::function<bool(const QByteArray& chunk)>;

int status_of(const QNetworkReply& reply) {
  const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  return status.isValid() ? status.toInt() : 0;
}

// One GET on the calling thread, ended by the hard deadline at the latest. `on_status_ok` runs
// once, before the first body byte (or at the end for an empty body), when the status is below
// 400. True only when the request completed, the status is below 400, every chunk was accepted
// and the body is as long as the server announced.
bool http_get(const std::string& url, std::chrono::milliseconds timeout,
              const std::function<bool()>& on_status_ok, const BodySink& sink) {
  if (QCoreApplication::instance() == nullptr)
    return false;
  const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
  if (!target.isValid() || (target.scheme() != "http" && target.scheme() != "https") ||
      target.host().isEmpty()) {
    return false;
  }
  QNetworkRequest request(target);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  // Bytes as sent, so the announced length can be checked against what arrived.
  request.setRawHeader("Accept-Encoding", "identity");

  QNetworkAccessManager manager;
  std::unique_ptr<QNetworkReply> reply(manager.get(request));
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);

  bool failed = false;
  bool status_checked = false;
  qint64 received = 0;
  auto admit = [&]() {
    if (status_checked)
      return !failed;
    status_checked = true;
    const int status = status_of(*reply);
    if (status == 0 || status >= 400 || !on_status_ok())
      failed = true;
    return !failed;
  };
  auto drain = [&]() {
    while (reply->bytesAvailable() > 0) {
      if (failed || !admit()) {
        // An error answer ends by itself (aborting it here upsets Qt); its body is read away.
        reply->skip(reply->bytesAvailable());
        return;
      }
      const QByteArray chunk = reply->read(static_cast<qint64>(DOWNLOAD_CHUNK));
      if (chunk.isEmpty())
        return;
      received += chunk.size();
      if (!sink(chunk)) {
        failed = true;
        reply->abort();
        return;
      }
    }
  };

  QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, drain);
  QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QObject::connect(&deadline, &QTimer::timeout, &loop, [&]() {
    failed = true;
    reply->abort();
  });
  deadline.start(timeout);
  if (!reply->isFinished())
    loop.exec();
  deadline.stop();

  if (failed || reply->error() != QNetworkReply::NoError)
    return false;
  drain();
  if (failed || !admit())
    return false;
  const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
  if (announced.isValid() && announced.toLongLong() != received)
    return false;
  return true;
}

}  // namespace

std::optional<nlohmann::json> fetch_manifest(const std::string& url,
                                             std::chrono::milliseconds timeout) noexcept {
  try {
    std::string body;
    const bool ok = http_get(
        url, timeout, [] { return true; },
        [&body](const QByteArray& chunk) {
          body.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
          return true;
        });
    if (!ok)
      return std::nullopt;
    return parse_manifest(body);
  } catch (...) {
    return std::nullopt;
  }
}

bool download(const std::string& url, const std::filesystem::path& dest,
              std::chrono::milliseconds timeout) noexcept {
  try {
    std::ofstream out;
    const bool ok = http_get(
        url, timeout,
        [&]() {
          out.open(dest, std::ios::binary | std::ios::trunc);
          return out.is_open();
        },
        [&](const QByteArray& chunk) {
          out.write(chunk.constData(), static_cast<std::streamsize>(chunk.size()));
          return out.good();
        });
    if (!out.is_open())
      return false;
    out.close();
    return ok && !out.fail();
  } catch (...) {
    return false;
  }
}

std::optional<nlohmann::json> check_for_update(std::string_view current, const std::string& url,
                                               std::chrono::milliseconds timeout) {
  return offered_update(fetch_manifest(url, timeout), current);
}

}  // namespace orvane::update
