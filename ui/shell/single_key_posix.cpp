/*
 * Builds the local-socket name from the data directory. It is the socket file path when the
 * directory is absolute and the path fits sockaddr_un, and the fixed SINGLE_KEY name otherwise.
 */
#include "ui/shell/single_instance.h"

namespace orvane::shell {

QString single_key(const std::filesystem::path& data_dir) {
  // sockaddr_un holds 108 bytes with the terminating zero.
  constexpr std::size_t SOCKET_PATH_LIMIT = 107;
  const std::string path = (data_dir / SINGLE_KEY).string();
  return data_dir.is_absolute() && path.size() <= SOCKET_PATH_LIMIT ? QString::fromStdString(path)
                                                                    : QString::fromLatin1(SINGLE_KEY);
}

}  // namespace orvane::shell
