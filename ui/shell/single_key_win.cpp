#include "ui/shell/single_instance.h"

namespace orvane::shell {

// A named pipe has no directory to live in: the one name, as every copy knows it.
QString single_key(const std::filesystem::path&) {
  return QString::fromLatin1(SINGLE_KEY);
}

}  // namespace orvane::shell
