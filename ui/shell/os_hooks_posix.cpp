#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "ui/shell/os_hooks.h"

namespace orvane::shell {

namespace {

// The signal handler may only write to a descriptor; it cannot reach an object.
int wake_fds[2] = {-1, -1};    // NOLINT: shared with the signal handler
std::atomic<int> requests{0};  // lock-free, so the handler may touch it

void on_signal(int) {
  if (requests.fetch_add(1) > 0) {
    std::_Exit(128 + SIGTERM);  // asked again while the orderly end runs: the user means it
  }
  const char byte = 1;
  (void)!::write(wake_fds[0], &byte, 1);
}

}  // namespace

std::optional<std::filesystem::path> single_socket_file(const std::filesystem::path& data_dir) {
  // sockaddr_un holds 108 bytes with the terminating zero.
  constexpr std::size_t SOCKET_PATH_LIMIT = 107;
  auto path = data_dir / SINGLE_KEY;
  if (!data_dir.is_absolute() || path.string().size() > SOCKET_PATH_LIMIT) {
    return std::nullopt;
  }
  return path;
}

std::optional<int> watch_termination_signals() {
  if (wake_fds[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wake_fds) != 0) {
    return std::nullopt;  // no way to hear the request: the default action stays
  }
  (void)::fcntl(wake_fds[0], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(signal, &action, nullptr);
  }
  return wake_fds[1];
}

void take_termination_signal(int fd) {
  char byte = 0;
  (void)!::read(fd, &byte, 1);
}

}  // namespace orvane::shell
