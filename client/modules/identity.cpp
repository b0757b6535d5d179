#include "client/modules/identity.h"

#include <QByteArray>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "client/os/paths.h"
#include "client/os/private_file.h"
#include "client/os/user_file.h"

namespace orvane {

namespace {

// Far above the two fields of a real identity file.
constexpr std::size_t IDENTITY_LIMIT = 64 * 1024;

std::string without_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  return base;
}

[[noreturn]] void registration_failed(const std::string& why) {
  throw std::runtime_error("регистрация не удалась: " + why);
}

struct HttpAnswer {
  int status = 0;
  QByteArray body;
};

// POST without a body, bounded as a whole by `timeout`; throws on transport failures.
HttpAnswer post_empty(const std::string& url, std::chrono::milliseconds timeout) {
  QNetworkAccessManager manager;
  QNetworkRequest request{QUrl(QString::fromStdString(url))};
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  request.setTransferTimeout(static_cast<int>(timeout.count()));
  QNetworkReply* reply = manager.post(request, QByteArray());
  QEventLoop loop;
  QTimer limit;
  limit.setSingleShot(true);
  bool timed_out = false;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
    timed_out = true;
    reply->abort();
  });
  limit.start(timeout);
  if (!reply->isFinished()) {
    loop.exec();
  }
  limit.stop();
  if (timed_out) {
    delete reply;
    const auto ms = timeout.count();
    registration_failed("сервер не ответил за " +
                        (ms % 1000 == 0 ? std::to_string(ms / 1000) + " с" : std::to_string(ms) + " мс"));
  }
  HttpAnswer answer;
  answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const auto error = reply->error();
  const std::string error_text = reply->errorString().toStdString();
  if (reply->isOpen()) {
    answer.body = reply->readAll();
  }
  delete reply;
  // A status of 400 and above is judged by the caller; anything else failing is the link.
  if (error != QNetworkReply::NoError && answer.status == 0) {
    registration_failed(error_text);
  }
  return answer;
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

}  // namespace

Identity::Identity(std::string api_base, std::shared_ptr<const Endpoints> endpoints,
                   std::optional<std::filesystem::path> dir, std::chrono::milliseconds timeout)
    : own_base_(without_trailing_slashes(std::move(api_base))),
      endpoints_(std::move(endpoints)),
      dir_(dir ? std::move(*dir) : profile_dir()),
      path_(dir_ / "identity.json"),
      timeout_(timeout) {}

std::string Identity::api_base() const {
  return endpoints_ ? endpoints_->api_base() : own_base_;
}

std::optional<std::string> Identity::uid() const {
  const std::lock_guard lock(mutex_);
  return uid_;
}

std::optional<std::string> Identity::device_token() const {
  const std::lock_guard lock(mutex_);
  return token_;
}

bool Identity::load() {
  const std::lock_guard lock(mutex_);
  return load_locked();
}

bool Identity::load_locked() {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path_, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    return false;
  }
  if (error) {
    throw std::filesystem::filesystem_error("не удалось прочитать", path_, error);
  }
  if (std::filesystem::is_directory(status)) {
    throw std::filesystem::filesystem_error("не удалось прочитать", path_,
                                            std::make_error_code(std::errc::is_a_directory));
  }
  // Never through a link: an elevated run would otherwise read (and send) whatever a planted
  // link points at. A link or an oversized file is no identity; registering anew replaces it.
  if (!std::filesystem::is_regular_file(status)) {
    return false;
  }
  const auto content = read_small_file(path_, IDENTITY_LIMIT);
  if (!content) {
    if (std::filesystem::file_size(path_, error) > IDENTITY_LIMIT && !error) {
      return false;
    }
    throw std::filesystem::filesystem_error("не удалось прочитать", path_,
                                            std::make_error_code(std::errc::permission_denied));
  }
  const std::string& text = *content;
  // Invalid UTF-8 inside strings is a parse error too.
  const auto data = nlohmann::json::parse(text, nullptr, false);
  if (data.is_discarded() || !data.is_object()) {
    return false;  // a damaged file is no identity: the caller registers anew
  }
  // The uid is taken over even when the token then turns out to be missing.
  auto uid = text_member(data, "uid");
  if (!uid) {
    return false;
  }
  uid_ = std::move(uid);
  auto token = text_member(data, "device_token");
  if (!token) {
    return false;
  }
  token_ = std::move(token);
  return !uid_->empty() && !token_->empty();
}

void Identity::save() {
  const std::lock_guard lock(mutex_);
  save_locked();
}

void Identity::save_locked() {
  // An elevated run hands what it creates to the person, so an ordinary run can read it later.
  const FileOwner owner = real_user_owner();
  create_user_directories(dir_, owner);
  nlohmann::ordered_json data;
  data["uid"] = uid_.value_or("");
  data["device_token"] = token_.value_or("");
  write_private_file(path_, data.dump(2) + "\n", owner);
}

void Identity::register_device() {
  const std::lock_guard lock(mutex_);
  register_locked();
}

void Identity::register_locked() {
  const HttpAnswer answer = post_empty(api_base() + "/register", timeout_);
  if (answer.status >= 400) {
    registration_failed("HTTP " + std::to_string(answer.status));
  }
  const auto data = nlohmann::json::parse(answer.body.toStdString(), nullptr, false);
  if (data.is_discarded() || !data.is_object()) {
    registration_failed("ответ сервера — не JSON-объект");
  }
  auto uid = text_member(data, "uid");
  auto token = text_member(data, "device_token");
  if (!uid || uid->empty()) {
    registration_failed("в ответе нет «uid»");
  }
  if (!token || token->empty()) {
    registration_failed("в ответе нет «device_token»");
  }
  uid_ = std::move(uid);
  token_ = std::move(token);
  try {
    save_locked();
  } catch (const std::exception& e) {
    registration_failed(e.what());
  }
}

std::string Identity::ensure() {
  const std::lock_guard lock(mutex_);
  if (uid_ && !uid_->empty() && token_ && !token_->empty()) {
    return *token_;
  }
  if (!load_locked()) {
    register_locked();
  }
  return *token_;
}

}  // namespace orvane
