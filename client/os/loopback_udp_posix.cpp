#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "client/os/loopback_udp.h"

namespace orvane {

void udp_exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds timeout,
                  const std::function<bool(const std::string& datagram)>& on_reply) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return;
  }
  // Every early return below closes the socket through this destructor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  timeval limit{};
  // The time-out is split into seconds and microseconds, e.g. 2500 ms gives tv_sec 2 and tv_usec
  // 500000.
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connected: replies from anyone else are dropped, and "port unreachable" ends the wait at once.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return;
  }
  // A short send counts as failure, so the request leaves whole or not at all.
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    return;
  }
  // 65535 bytes holds any UDP payload, so no reply is cut short.
  std::vector<char> buffer(65535);
  for (;;) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received < 0) {
      // A signal only interrupts the wait, so it is retried; the time-out applies to each recv
      // call afresh.
      if (errno == EINTR) {
        continue;
      }
      return;  // time-out, refused or another error
    }
    if (!on_reply(std::string(buffer.data(), static_cast<std::size_t>(received)))) {
      return;
    }
  }
}

}  // namespace orvane
