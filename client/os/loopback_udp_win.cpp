/*
 * Performs the same loopback UDP exchange with Winsock. Each call starts and ends Winsock itself.
 * Only replies from the connected port are read, and each recv waits at most the time-out.
 * Datagrams go to the callback until it declines or recv reports an error.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

#include "client/os/loopback_udp.h"

namespace orvane {

void udp_exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds timeout,
                  const std::function<bool(const std::string& datagram)>& on_reply) {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    return;
  }
  // Declared before the Closer, so it is destroyed after it: the socket is closed before
  // WSACleanup runs.
  struct Cleanup {
    ~Cleanup() { WSACleanup(); }
  } cleanup;
  const SOCKET fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd == INVALID_SOCKET) {
    return;
  }
  struct Closer {
    SOCKET fd;
    ~Closer() { ::closesocket(fd); }
  } closer{fd};

  // Winsock takes this option as whole milliseconds in a DWORD, so 2500 ms is passed as 2500 with
  // no split.
  const DWORD limit = static_cast<DWORD>(timeout.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit) != 0) {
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
  // A short send counts as failure, as on POSIX.
  if (::send(fd, request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size())) {
    return;
  }
  std::vector<char> buffer(65535);
  for (;;) {
    const int received = ::recv(fd, buffer.data(), static_cast<int>(buffer.size()), 0);
    // An expired time-out also arrives here as SOCKET_ERROR, ending the exchange like any other
    // error.
    if (received == SOCKET_ERROR) {
      return;  // time-out, refused or another error
    }
    if (!on_reply(std::string(buffer.data(), static_cast<std::size_t>(received)))) {
      return;
    }
  }
}

}  // namespace orvane
