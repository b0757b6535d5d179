#include "edge/os_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvane::edge::os {
namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

struct ifreq named_ifreq(const std::string& name) {
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ifr;
}

void set_ipv4(struct sockaddr* sa, std::uint32_t ip) {
  struct sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(ip);
  std::memcpy(sa, &sin, sizeof sin);
}

void ioctl_or_throw(int fd, unsigned long req, struct ifreq* ifr, const std::string& what) {
  if (ioctl(fd, req, ifr) < 0) throw std::runtime_error(errno_text(what));
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd open_tap(const TapConfig& cfg) {
  Fd tap(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (tap.get() < 0) throw std::runtime_error(errno_text("cannot open /dev/net/tun"));
  struct ifreq ifr = named_ifreq(cfg.name);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
  ioctl_or_throw(tap.get(), TUNSETIFF, &ifr, "cannot create tap device " + cfg.name);
  int vnet_len = 10;
  if (ioctl(tap.get(), TUNSETVNETHDRSZ, &vnet_len) < 0)
    throw std::runtime_error(errno_text("cannot set the offload header of " + cfg.name));
  // TCP super-frames and checksums left to the device: the edge does both in user space, one
  // read per up to 64 KiB instead of one per segment.
  if (ioctl(tap.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) < 0)
    throw std::runtime_error(errno_text("cannot enable offloads on " + cfg.name));

  Fd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (ctl.get() < 0) throw std::runtime_error(errno_text("cannot open a control socket"));
  ifr = named_ifreq(cfg.name);
  ifr.ifr_hwaddr.sa_family = 1;  // ARPHRD_ETHER
  std::memcpy(ifr.ifr_hwaddr.sa_data, cfg.mac.data(), 6);
  ioctl_or_throw(ctl.get(), SIOCSIFHWADDR, &ifr, "cannot set the MAC address of " + cfg.name);

  ifr = named_ifreq(cfg.name);
  ifr.ifr_mtu = cfg.mtu;
  ioctl_or_throw(ctl.get(), SIOCSIFMTU, &ifr, "cannot set the MTU of " + cfg.name);

  ifr = named_ifreq(cfg.name);
  set_ipv4(&ifr.ifr_addr, cfg.ip4);
  ioctl_or_throw(ctl.get(), SIOCSIFADDR, &ifr, "cannot set the address of " + cfg.name);

  ifr = named_ifreq(cfg.name);
  const std::uint32_t mask = cfg.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - cfg.prefix);
  set_ipv4(&ifr.ifr_netmask, mask);
  ioctl_or_throw(ctl.get(), SIOCSIFNETMASK, &ifr, "cannot set the netmask of " + cfg.name);

  ifr = named_ifreq(cfg.name);
  ioctl_or_throw(ctl.get(), SIOCGIFFLAGS, &ifr, "cannot read the flags of " + cfg.name);
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ioctl_or_throw(ctl.get(), SIOCSIFFLAGS, &ifr, "cannot bring up " + cfg.name);
  return tap;
}

Fd open_udp(std::uint32_t addr, std::uint16_t port, int buffer_bytes) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0) throw std::runtime_error(errno_text("cannot open a UDP socket"));
  if (buffer_bytes > 0) {
    // Large buffers absorb bursts between two passes of the loop; the FORCE variants work as
    // root and fall back to the system's limit otherwise.
    for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
      if (setsockopt(s.get(), SOL_SOCKET, opt, &buffer_bytes, sizeof buffer_bytes) < 0) {
        const int plain = opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF;
        setsockopt(s.get(), SOL_SOCKET, plain, &buffer_bytes, sizeof buffer_bytes);
      }
    }
  }
  struct sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(addr);
  sin.sin_port = htons(port);
  if (::bind(s.get(), reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) < 0)
    throw std::runtime_error(errno_text("cannot bind UDP port " + std::to_string(port)));
  return s;
}

std::uint16_t local_port(int fd) {
  struct sockaddr_in sin;
  socklen_t len = sizeof sin;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&sin), &len) < 0) return 0;
  return ntohs(sin.sin_port);
}

std::optional<Endpoint> resolve_ipv4(const std::string& host, std::uint16_t port) {
  if (auto ip = parse_ip4(host)) return Endpoint{*ip, port};
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  Endpoint ep;
  ep.addr = ntohl(reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  ep.port = port;
  freeaddrinfo(res);
  return ep;
}

Endpoint from_sockaddr(const struct sockaddr_storage& ss) {
  if (ss.ss_family != AF_INET) return {};
  const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&ss);
  return Endpoint{ntohl(sin->sin_addr.s_addr), ntohs(sin->sin_port)};
}

SendBatch::SendBatch(int fd)
    : fd_(fd), arena_(SLOTS * SLOT_BYTES), addrs_(SLOTS), iov_(SLOTS), msgs_(SLOTS) {}

void SendBatch::add(const Endpoint& to, Bytes packet) {
  struct sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(to.addr);
  sin.sin_port = htons(to.port);
  if (packet.size() > SLOT_BYTES) {
    // Rare (frames above the overlay MTU): not worth a bigger arena.
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<struct sockaddr*>(&sin),
             sizeof sin);
    return;
  }
  if (count_ == SLOTS) flush();
  std::uint8_t* slot = arena_.data() + count_ * SLOT_BYTES;
  std::memcpy(slot, packet.data(), packet.size());
  std::memcpy(&addrs_[count_], &sin, sizeof sin);
  iov_[count_] = {slot, packet.size()};
  auto& h = msgs_[count_].msg_hdr;
  std::memset(&msgs_[count_], 0, sizeof msgs_[count_]);
  h.msg_name = &addrs_[count_];
  h.msg_namelen = sizeof sin;
  h.msg_iov = &iov_[count_];
  h.msg_iovlen = 1;
  ++count_;
}

void SendBatch::flush() {
  std::size_t done = 0;
  while (done < count_) {
    const int n = ::sendmmsg(fd_, msgs_.data() + done, static_cast<unsigned>(count_ - done), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full socket buffer or an unreachable peer costs this datagram, as a lossy link would;
      // the rest of the batch still gets its chance.
      ++done;
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  count_ = 0;
}

RecvBatch::RecvBatch(int fd)
    : fd_(fd), arena_(SLOTS * SLOT_BYTES), addrs_(SLOTS), iov_(SLOTS), msgs_(SLOTS) {}

std::size_t RecvBatch::receive() {
  for (std::size_t i = 0; i < SLOTS; ++i) {
    iov_[i] = {arena_.data() + i * SLOT_BYTES, SLOT_BYTES};
    std::memset(&msgs_[i], 0, sizeof msgs_[i]);
    msgs_[i].msg_hdr.msg_name = &addrs_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof addrs_[i];
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  const int n = ::recvmmsg(fd_, msgs_.data(), SLOTS, MSG_DONTWAIT, nullptr);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

Bytes RecvBatch::packet(std::size_t i) const {
  return Bytes(arena_.data() + i * SLOT_BYTES, msgs_[i].msg_len);
}

Endpoint RecvBatch::from(std::size_t i) const { return from_sockaddr(addrs_[i]); }

Fd termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return Fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

}  // namespace orvane::edge::os
