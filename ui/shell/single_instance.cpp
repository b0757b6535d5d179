#include "ui/shell/single_instance.h"

#include <QLocalSocket>
#include <QString>

#include "ui/shell/user_files.h"

namespace orvane::shell {

std::chrono::milliseconds lock_wait(const EnvLookup& env) {
  const auto mark = env(update::RESTART_MARK);
  return mark && !mark->empty() ? RESTART_LOCK_WAIT : LOCK_WAIT;
}

std::unique_ptr<QLockFile> acquire_single_lock(const std::filesystem::path& data_dir,
                                               std::chrono::milliseconds wait, const LogLine& log) {
  std::string error;
  if (!ensure_data_dir(data_dir, error)) {
    if (log) {
      log("[single] lock: " + error);
    }
    return std::make_unique<QLockFile>(QStringLiteral("/dev/null"));
  }
  const QString path = QString::fromStdString((data_dir / LOCK_FILE).string());
  auto lock = std::make_unique<QLockFile>(path);
  lock->setStaleLockTime(0);  // never stale by age; a dead holder is taken over by Qt's own check
  if (lock->tryLock(static_cast<int>(wait.count()))) {
    return lock;
  }
  if (lock->error() == QLockFile::PermissionError || lock->error() == QLockFile::UnknownError) {
    if (log) {
      log("[single] lock: не удалось создать " + path.toStdString());
    }
    return std::make_unique<QLockFile>(QStringLiteral("/dev/null"));
  }
  return nullptr;
}

bool activate_existing(const QString& key, std::chrono::milliseconds wait) {
  QLocalSocket socket;
  socket.connectToServer(key);
  const bool connected = socket.waitForConnected(static_cast<int>(wait.count()));
  if (connected) {
    socket.disconnectFromServer();
  }
  return connected;
}

}  // namespace orvane::shell
