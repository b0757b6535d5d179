/*
 * POSIX half of the install step. It makes and checks the per-user update directory, creates files
 * exclusively without following links, and starts programs detached with posix_spawnp. Failures
 * come back through `error` with the strerror text. system_starter returns a Starter that merges
 * the given variables over the current environment.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "update/install_platform.h"

// The process environment, copied by system_starter into the child's envp.
extern char** environ;

namespace orvane::update {

std::optional<std::filesystem::path> private_update_dir(const std::filesystem::path& temp_root,
                                                        std::string& error) {
  // The effective uid keeps users apart: uid 1000 gives temp_root/orvane-update-1000.
  const std::filesystem::path dir = temp_root / ("orvane-update-" + std::to_string(::geteuid()));
  // EEXIST is accepted because the directory may be there already; the checks below decide whether
  // it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "mkdir " + dir.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  // lstat rather than stat, so a link at this name reads as a link and fails S_ISDIR.
  if (::lstat(dir.c_str(), &st) != 0) {
    error = "lstat " + dir.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = dir.string() + " не каталог (или ссылка) — отказ";
    return std::nullopt;
  }
  if (st.st_uid != ::geteuid()) {
    error = dir.string() + " принадлежит другому пользователю — отказ";
    return std::nullopt;
  }
  // 0077 masks the group and other bits: mode 0700 passes, mode 0755 gives 0055 and is refused.
  if ((st.st_mode & 0077) != 0) {
    error = dir.string() + " открыт другим пользователям — отказ";
    return std::nullopt;
  }
  return dir;
}

bool create_fresh_file(const std::filesystem::path& path, std::string& error) {
  // ENOENT means nothing was there; any other unlink error stops before the open.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = "unlink " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  // O_EXCL fails if the name exists again after the unlink and O_NOFOLLOW refuses a link, so
  // success means a newly made file; 0600 keeps it owner-only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "create " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

Starter system_starter() {
  return [](const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> owned_env;
    // An entry is dropped when it starts with an override's name plus "=", so each overridden name
    // appears once; FOO does not match FOOBAR=1.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      bool replaced = false;
      for (const auto& [name, value] : env) {
        replaced = replaced || text.rfind(name + "=", 0) == 0;
      }
      if (!replaced) {
        owned_env.push_back(text);
      }
    }
    for (const auto& [name, value] : env) {
      owned_env.push_back(name + "=" + value);
    }
    std::vector<std::string> owned_args{program.string()};
    owned_args.insert(owned_args.end(), args.begin(), args.end());
    // The char* arrays point into owned_args and owned_env, which must live until the spawn
    // returns; each array ends with the nullptr the call needs.
    const auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> out;
      for (auto& text : texts) {
        out.push_back(text.data());
      }
      out.push_back(nullptr);
      return out;
    };
    auto argv = pointers(owned_args);
    auto envp = pointers(owned_env);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    // stdin, stdout and stderr are opened on /dev/null in the child so it holds none of this
    // process's streams.
    for (int fd : {0, 1, 2}) {
      ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // its own session: it outlives us
    pid_t pid = -1;
    const int rc =
        ::posix_spawnp(&pid, owned_args.front().c_str(), &actions, &attr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    // rc is 0 once the child has been created; its exit is not awaited.
    return rc == 0;
  };
}

}  // namespace orvane::update
