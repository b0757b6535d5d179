/*
 * Creates and reads a user's data files without following links planted in their place, and gives
 * new files and directories to the real user when running as root. open_user_file opens the parent
 * without following a link and opens the entry relative to it. It replaces anything but a plain
 * single-named regular file, and only then truncates, sets 0600 and calls hand_over. The returned
 * UserFile owns the descriptor; real_user_owner is empty outside root, so hand_over then does
 * nothing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>
#include <utility>

#include "client/os/paths.h"
#include "client/os/user_database_posix.h"
#include "client/os/user_file.h"

namespace orvane {

namespace {

std::system_error failure(int code, const std::filesystem::path& path) {
  return {code, std::generic_category(), path.string()};
}

int open_retrying(int dir, const char* name, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Owns one descriptor and closes it on destruction; -1 owns nothing. Move assignment closes the
// current descriptor first.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) {
        ::close(fd_);
      }
      fd_ = other.release();
    }
    return *this;
  }

 private:
  int fd_;
};

// A regular file with no other name: safe to truncate and hand over.
bool plain_single_file(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

}  // namespace

// Uses the user's group from the user database, or -1 to keep the group when the lookup finds
// nothing; a failing fchown is ignored.
void hand_over(int fd, const FileOwner& owner) {
  if (!owner.uid) {
    return;
  }
  const auto record = lookup_user(*owner.uid);
  const gid_t group = record ? record->gid : static_cast<gid_t>(-1);
  (void)::fchown(fd, static_cast<uid_t>(*owner.uid), group);
}

UserFile::~UserFile() {
  ::close(static_cast<int>(handle_));
}

void UserFile::write(std::string_view text) {
  const int fd = static_cast<int>(handle_);
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "write");
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// pread at an explicit offset leaves the descriptor's position where writes left it; an
// interrupted read retries at the same offset.
std::optional<std::string> UserFile::contents() const {
  const int fd = static_cast<int>(handle_);
  std::string out;
  char buffer[8192];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (got == 0) {
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

std::unique_ptr<UserFile> open_user_file(const std::filesystem::path& path, const FileOwner& owner) {
  // A bare name such as "log.txt" has an empty parent, which stands for the working directory.
  const auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  // The directory itself must not be a link either, or the file would land wherever it points.
  const Fd dir(open_retrying(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (dir.get() < 0) {
    throw failure(errno, parent);
  }
  // No O_TRUNC: nothing of what is there is touched before it has passed the checks.
  // O_NONBLOCK keeps a planted FIFO from blocking the open.
  const auto filename = path.filename();
  const char* name = filename.c_str();
  constexpr int FLAGS = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Fd file(open_retrying(dir.get(), name, FLAGS, 0600));
  // O_NOFOLLOW reports a link at the last component as ELOOP, which falls through to the
  // replacement below; any other failure is thrown.
  if (file.get() < 0 && errno != ELOOP) {
    throw failure(errno, path);
  }
  if (file.get() < 0 || !plain_single_file(file.get())) {
    // A link, a second name of another file (a hard link), or no regular file at all: the
    // entry goes (only the entry: whatever it points at stays as it is) and a new file of
    // ours takes its place.
    file = Fd(-1);
    if (::unlinkat(dir.get(), name, 0) != 0 && errno != ENOENT) {
      throw failure(errno, path);
    }
    // O_EXCL fails rather than reuse a name that something took again after the unlink.
    file = Fd(open_retrying(dir.get(), name, FLAGS | O_EXCL, 0600));
    if (file.get() < 0) {
      throw failure(errno, path);
    }
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  // This runs only on a checked file: blocking mode is restored, the contents are cleared, and
  // 0600 is forced because the open's mode applies only to a newly created file.
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::ftruncate(file.get(), 0) != 0 || ::fchmod(file.get(), 0600) != 0) {
    throw failure(errno, path);
  }
  hand_over(file.get(), owner);
  return std::make_unique<UserFile>(file.release());
}

void create_user_directories(const std::filesystem::path& dir, const FileOwner& owner) {
  std::filesystem::path current;
  // Example: for a/b/c with a already present, mkdir gives EEXIST for a, and only a/b and a/b/c
  // are created at 0700 and handed over.
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) {
      const Fd created(
          open_retrying(AT_FDCWD, current.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
      if (created.get() >= 0) {
        hand_over(created.get(), owner);
      }
    } else if (errno != EEXIST) {
      throw failure(errno, current);
    }
  }
  std::error_code error;
  // A last component that already exists as a non-directory only gives EEXIST above; this check
  // catches it.
  if (!std::filesystem::is_directory(dir, error)) {
    throw failure(error ? error.value() : ENOTDIR, dir);
  }
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> result;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= limit) {
    // One spare byte reveals a file that grew after fstat: with limit 4, a 6-byte file fills 5
    // bytes and the result is nullopt.
    std::string data(limit + 1, '\0');
    std::size_t got = 0;
    bool ok = true;
    while (got <= limit) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) {
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    if (ok && got <= limit) {
      data.resize(got);
      result = std::move(data);
    }
  }
  ::close(fd);
  return result;
}

FileOwner real_user_owner() {
  if (::geteuid() != 0) {
    return {};
  }
  return {real_user_id(system_path_environment())};
}

std::optional<unsigned long> effective_user_id() {
  return ::geteuid();
}

}  // namespace orvane
