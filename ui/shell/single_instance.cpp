/*
 * Single-copy guard: lock_wait picks the wait, and acquire_single_lock creates the data directory
 * and tries its lock file. A launch that gets null can reach the running copy through single_key
 * and activate_existing. When the directory or the lock file cannot be made, an unlocked lock on
 * the null device lets start-up go on without the guard.
 */
#include "ui/shell/single_instance.h"

#include <QLocalSocket>
#include <QString>

#include <system_error>

#include "client/os/user_file.h"

namespace orvane::shell {

std::chrono::milliseconds lock_wait(const EnvLookup& env) {
  const auto mark = env(update::RESTART_MARK);
  // A mark that is set but empty counts as absent.
  return mark && !mark->empty() ? RESTART_LOCK_WAIT : LOCK_WAIT;
}

std::unique_ptr<QLockFile> acquire_single_lock(const std::filesystem::path& data_dir,
                                               std::chrono::milliseconds wait, const LogLine& log) {
  try {
    create_user_directories(data_dir, real_user_owner());
  } catch (const std::system_error& e) {
    if (log) {
      log(std::string("[single] lock: ") + e.what());
    }
    return std::make_unique<QLockFile>(QStringLiteral("/dev/null"));
  }
  const QString path = QString::fromStdString((data_dir / LOCK_FILE).string());
  auto lock = std::make_unique<QLockFile>(path);
  lock->setStaleLockTime(0);  // never stale by age; a dead holder is taken over by Qt's own check
  if (lock->tryLock(static_cast<int>(wait.count()))) {
    return lock;
  }
  // Permission and unknown errors mean the file could not be made. Any other failure means a
  // holder exists, so null is returned.
  if (lock->error() == QLockFile::PermissionError || lock->error() == QLockFile::UnknownError) {
    if (log) {
      log("[single] lock: не удалось создать " + path.toStdString());
    }
    return std::make_unique<QLockFile>(QStringLiteral("/dev/null"));
  }
  return nullptr;
}

QString single_key(const std::filesystem::path& data_dir) {
  const auto file = single_socket_file(data_dir);
  return file ? QString::fromStdString(file->string()) : QString::fromLatin1(SINGLE_KEY);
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
