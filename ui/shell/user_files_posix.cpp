/*
 * POSIX side of the data-directory files. Files and directories this code creates go through
 * give_to_real_user, which under root lchowns them to the uid from PKEXEC_UID or SUDO_UID. Reads
 * open without following a link and with a size bound.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/os/private_file.h"
#include "ui/shell/user_files.h"

namespace orvane::shell {

namespace {

// Only 1 to 10 ASCII digits pass, so signs, spaces and empty values are refused before stoul.
// Leading zeros are kept: "0012" gives 12.
std::optional<unsigned long> parse_uid(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoul(text);
}

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// lchown: a link swapped in after the write is the link's own business, never its target's.
void give_to_real_user(const std::filesystem::path& path) {
  // The root check lives here, not in real_user_uid, so an unelevated run never changes ownership.
  if (::geteuid() != 0) {
    return;
  }
  if (auto uid = real_user_uid(process_env)) {
    (void)::lchown(path.c_str(), static_cast<uid_t>(*uid), static_cast<gid_t>(-1));
  }
}

}  // namespace

std::optional<unsigned long> real_user_uid(const EnvLookup& env) {
  // PKEXEC_UID wins. A malformed PKEXEC_UID falls through to SUDO_UID rather than ending the
  // search.
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    if (auto value = env(name)) {
      if (auto uid = parse_uid(*value)) {
        return uid;
      }
    }
  }
  return std::nullopt;
}

bool ensure_data_dir(const std::filesystem::path& dir, std::string& error) {
  std::error_code ec;
  // Parents first, so that each directory this call creates can be handed over.
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (std::filesystem::is_directory(built, ec)) {
      continue;
    }
    if (!std::filesystem::create_directory(built, ec) && ec) {
      error = ec.message();
      return false;
    }
    give_to_real_user(built);
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    error = "не каталог: " + dir.string();
    return false;
  }
  return true;
}

void write_user_file(const std::filesystem::path& path, const std::string& content) {
  write_private_file(path, content);  // a fresh owner-only file renamed over `path`
  give_to_real_user(path);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NOFOLLOW refuses a link at the last component. O_NONBLOCK keeps the open of a FIFO from
  // blocking before S_ISREG rejects it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> result;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= limit) {
    // The one byte beyond the limit reveals a file that grew after fstat: with limit 4096 and a
    // file grown to 5000 bytes, got reaches 4097 and the result stays empty.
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

}  // namespace orvane::shell
