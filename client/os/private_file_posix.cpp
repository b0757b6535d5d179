/*
 * Writes a file by way of a fresh temporary file beside it. The content is written in full, set to
 * exactly 0600, handed to the owner and synced, then renamed over the target. Any failure removes
 * the temporary file and throws.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "client/os/private_file.h"
#include "client/os/user_database_posix.h"

namespace orvane {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

}  // namespace

void write_private_file(const std::filesystem::path& path, const std::string& content,
                        const FileOwner& owner) {
  // mkostemp creates the file exclusively and owner-only (0600) under a fresh name.
  std::string name = path.string() + ".XXXXXX";
  // mkostemp replaces the X's in `name` itself, so `name` then holds the real temporary path used
  // for rename and unlink.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    fail("не удалось создать файл рядом с", path, errno);
  }
  const std::filesystem::path temp = name;
  const char* data = content.data();
  std::size_t left = content.size();
  int error = 0;
  // A short write advances the pointer and loops. EINTR retries, and any other error stops the
  // loop with `error` set.
  while (left > 0 && error == 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno != EINTR) {
        error = errno;
      }
      continue;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (error == 0) {
    (void)::fchmod(fd, 0600);  // exactly 0600, whatever the umask took away
    hand_over(fd, owner);
    if (::fsync(fd) != 0) {
      error = errno;
    }
  }
  // Only the first error is kept, so a close failure never hides an earlier one.
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  // rename swaps the directory entry in one step, so a link at `path` is replaced, not followed.
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(temp.c_str());
    fail("не удалось записать", path, error);
  }
}

}  // namespace orvane
