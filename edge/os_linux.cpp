/*
 * Wraps the Linux calls the engines need: a clock, console and management-port helpers, creating
 * and configuring a tap interface, UDP sockets, address lookup and local-address discovery.
 * SendBatch queues datagrams in a fixed arena of slots and hands them to sendmmsg on flush. When
 * the kernel accepts it, SendBatch merges equal-sized runs to one destination into a single
 * UDP_SEGMENT send. RecvBatch fills a matching arena with recvmmsg and splits coalesced UDP_GRO
 * reads back into datagrams. Both convert addresses through to_sockaddr and from_sockaddr, which
 * map IPv4 endpoints to and from v4-mapped IPv6 so one dual-stack socket serves both families.
 * ExtraSockets keeps separately numbered IPv4 sockets that move one datagram at a time.
 */
#include "edge/os_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace orvane::edge::os {

Now now() {
  using namespace std::chrono;
  // mono_ms comes from steady_clock, so it never jumps when the system clock is changed and suits
  // timers; the second field is wall-clock seconds since the epoch.
  return Now{duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count(),
             duration_cast<seconds>(system_clock::now().time_since_epoch()).count()};
}

// Handles a single datagram per call; a failed read, such as nothing waiting on a non-blocking
// socket, returns without replying.
void answer_management(int fd, std::vector<char>& buffer,
                       const std::function<std::vector<std::string>(std::string_view)>& handle) {
  struct sockaddr_storage from;
  socklen_t len = sizeof from;
  const ssize_t n =
      ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<struct sockaddr*>(&from), &len);
  if (n < 0) {
    return;
  }
  // The request view covers only the n bytes received and points into buffer, so it lives only as
  // long as this call.
  for (const std::string& reply : handle(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
    // Each reply gets its own newline-terminated datagram, sent back to the address recorded in
    // from; an empty reply list sends nothing.
    const std::string line = reply + "\n";
    ::sendto(fd, line.data(), line.size(), 0, reinterpret_cast<struct sockaddr*>(&from), len);
  }
}

void say(const char* who, const std::string& line) {
  // The line is joined into one string so it goes out in a single fputs, and the flush makes it
  // visible at once even when stdout is redirected.
  std::fputs((std::string(who) + ": " + line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

namespace {

std::string errno_text(const std::string& what) {
  // Reads errno when called, so it must run before any other call that may overwrite errno.
  return what + ": " + std::strerror(errno);
}

struct ifreq named_ifreq(const std::string& name) {
  struct ifreq ifr;
  // Zeroed so that the name's tail and the unused union members carry no leftover bytes into the
  // ioctl.
  std::memset(&ifr, 0, sizeof ifr);
  // Copying at most IFNAMSIZ - 1 bytes into the zeroed array leaves a terminating zero; a longer
  // name is cut short.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ifr;
}

void set_ipv4(struct sockaddr* sa, std::uint32_t ip) {
  struct sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  // ip is in host byte order and htonl stores it in network order, e.g. 0x0a000001 becomes the
  // address 10.0.0.1.
  sin.sin_addr.s_addr = htonl(ip);
  std::memcpy(sa, &sin, sizeof sin);
}

// Large buffers absorb bursts between two passes of the loop; the FORCE variants work as root and
// fall back to the system's limit otherwise.
void set_buffers(int fd, int buffer_bytes) {
  // Zero or negative keeps the kernel defaults; ExtraSockets relies on this by passing 0.
  if (buffer_bytes <= 0)
    return;
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    if (setsockopt(fd, SOL_SOCKET, opt, &buffer_bytes, sizeof buffer_bytes) < 0) {
      // The plain option is tried only after the FORCE one fails, and its own failure is ignored,
      // leaving the default size.
      const int plain = opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF;
      setsockopt(fd, SOL_SOCKET, plain, &buffer_bytes, sizeof buffer_bytes);
    }
  }
}

void ioctl_or_throw(int fd, unsigned long req, struct ifreq* ifr, const std::string& what) {
  // Turns any failing interface ioctl into an exception carrying what and the system's error text,
  // which open_tap lets propagate to its caller.
  if (ioctl(fd, req, ifr) < 0)
    throw std::runtime_error(errno_text(what));
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // The self-check stops a self-move from closing the descriptor it is about to keep; otherwise
  // the old descriptor is closed before taking over o's, and o is left at -1.
  if (this != &o) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  // A negative value means nothing is owned, so a default or released Fd closes nothing.
  if (fd_ >= 0)
    ::close(fd_);
}

Fd open_tap(const TapConfig& cfg) {
  // If any later step throws, this Fd closes the device, so a half-configured interface does not
  // outlive the call.
  Fd tap(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (tap.get() < 0)
    throw std::runtime_error(errno_text("cannot open /dev/net/tun"));
  struct ifreq ifr = named_ifreq(cfg.name);
  // IFF_NO_PI drops the packet-information prefix, and IFF_VNET_HDR makes every frame carry the
  // offload header whose size is set next.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
  ioctl_or_throw(tap.get(), TUNSETIFF, &ifr, "cannot create tap device " + cfg.name);
  int vnet_len = 10;  // the default size; set explicitly so the frame layout never depends on it
  if (ioctl(tap.get(), TUNSETVNETHDRSZ, &vnet_len) < 0)
    throw std::runtime_error(errno_text("cannot set the offload header of " + cfg.name));
  // TCP super-frames and checksums left to the device: the edge does both in user space, one
  // read per up to 64 KiB instead of one per segment. Without them (a restricted kernel) frames
  // simply arrive whole and complete, which the edge handles as well.
  (void)ioctl(tap.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4);

  // Interface settings go through an ordinary socket rather than the tap descriptor; it is closed
  // when the function returns.
  Fd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (ctl.get() < 0)
    throw std::runtime_error(errno_text("cannot open a control socket"));
  // ifr is rebuilt before each request because the hardware, MTU, address and flag fields share a
  // union, and the previous request's values would otherwise linger.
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
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; prefix 24 gives
  // ~0 << 8 = 0xffffff00, that is 255.255.255.0.
  const std::uint32_t mask = cfg.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - cfg.prefix);
  set_ipv4(&ifr.ifr_netmask, mask);
  ioctl_or_throw(ctl.get(), SIOCSIFNETMASK, &ifr, "cannot set the netmask of " + cfg.name);

  ifr = named_ifreq(cfg.name);
  // The current flags are read first so that adding UP and RUNNING keeps whatever flags the
  // interface already has.
  ioctl_or_throw(ctl.get(), SIOCGIFFLAGS, &ifr, "cannot read the flags of " + cfg.name);
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ioctl_or_throw(ctl.get(), SIOCSIFFLAGS, &ifr, "cannot bring up " + cfg.name);
  return tap;
}

Fd open_udp(std::uint32_t addr, std::uint16_t port, int buffer_bytes) {
  // Non-blocking, so batch reads return at once when the queue is empty.
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0)
    throw std::runtime_error(errno_text("cannot open a UDP socket"));
  set_buffers(s.get(), buffer_bytes);
  struct sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(addr);
  sin.sin_port = htons(port);
  // Port 0 lets the kernel pick a free port, which local_port can read back.
  if (::bind(s.get(), reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) < 0)
    throw std::runtime_error(errno_text("cannot bind UDP port " + std::to_string(port)));
  return s;
}

Fd open_udp_any(std::uint16_t port, int buffer_bytes) {
  Fd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // With no IPv6 sockets at all, an IPv4 wildcard socket takes its place.
  if (s.get() < 0)
    return open_udp(0, port, buffer_bytes);
  int off = 0;
  // Turning IPV6_V6ONLY off lets IPv4 peers reach this socket as v4-mapped addresses, which
  // from_sockaddr turns back into IPv4 endpoints; a failure here is ignored.
  setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  set_buffers(s.get(), buffer_bytes);
  struct sockaddr_in6 sin6;
  std::memset(&sin6, 0, sizeof sin6);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_any;
  sin6.sin6_port = htons(port);
  if (::bind(s.get(), reinterpret_cast<struct sockaddr*>(&sin6), sizeof sin6) < 0) {
    // Only these two errors mean IPv6 is unusable and fall back to IPv4; any other bind failure,
    // such as a port in use, is reported.
    if (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)
      return open_udp(0, port, buffer_bytes);  // IPv6 switched off on this machine
    throw std::runtime_error(errno_text("cannot bind UDP port " + std::to_string(port)));
  }
  return s;
}

std::uint16_t local_port(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  // Returns 0 when the socket's name cannot be read.
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) < 0)
    return 0;
  // The family decides which structure the port is read from, since open_udp_any may yield either
  // kind of socket.
  if (ss.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
}

std::optional<Endpoint> resolve(const std::string& host, std::uint16_t port) {
  // Literals are tried first, so numeric addresses never go through name lookup.
  if (auto ip = parse_ip4(host))
    return Endpoint{*ip, port};
  if (auto ip6 = parse_ip6(host))
    return Endpoint::ipv6(*ip6, port);
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  // AF_UNSPEC lets the result be IPv4 or IPv6; only the first result is used.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
    return std::nullopt;
  struct sockaddr_storage ss;
  std::memset(&ss, 0, sizeof ss);
  // The copy is clamped to sockaddr_storage with the rest left zero, and res is freed right after,
  // so nothing keeps pointing into it.
  std::memcpy(&ss, res->ai_addr, std::min<std::size_t>(res->ai_addrlen, sizeof ss));
  freeaddrinfo(res);
  Endpoint ep = from_sockaddr(ss);
  // getaddrinfo was given no service, so the result's port is replaced by the requested one.
  ep.port = port;
  return ep;
}

// Collects every qualifying IPv4 address but only the first two global IPv6 ones in interface
// order, then trims IPv4 to two after moving first to the front.
std::vector<Endpoint> local_candidates(std::uint16_t port, const std::string& skip, std::uint32_t first) {
  std::vector<Endpoint> v4, v6;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return {};
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    // Entries without an address, interfaces that are down or loopback, and the interface named
    // skip are passed over.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) || skip == i->ifa_name)
      continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const std::uint32_t a = ntohl(reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
      if ((a >> 16) != 0xa9fe && (a >> 24) != 127 && a != 0)  // no link-local or loopback
        v4.push_back(Endpoint{a, port});
    } else if (i->ifa_addr->sa_family == AF_INET6 && v6.size() < 2) {
      Ip6 a;
      std::memcpy(a.data(), &reinterpret_cast<struct sockaddr_in6*>(i->ifa_addr)->sin6_addr, a.size());
      if (global_ipv6(a))
        v6.push_back(Endpoint::ipv6(a, port));
    }
  }
  ::freeifaddrs(list);
  // Bridges of containers and VPNs come and go beside the LAN; the LAN toward the supernode is
  // the one another edge behind the same NAT shares.
  std::stable_partition(v4.begin(), v4.end(), [&](const Endpoint& e) { return e.addr == first; });
  if (v4.size() > 2)
    v4.resize(2);
  // IPv6 candidates follow the IPv4 ones, giving at most four entries.
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

LocalNet local_net_toward(const Endpoint& to) {
  // IPv6 targets get an empty LocalNet.
  if (to.v6)
    return {};
  // connect() on a UDP socket only asks the routing table; nothing is sent.
  Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(to.addr);
  sin.sin_port = htons(to.port);
  socklen_t len = sizeof sin;
  // Any failure of the probe socket, connect or getsockname also gives an empty LocalNet.
  if (probe.get() < 0 || ::connect(probe.get(), reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<struct sockaddr*>(&sin), &len) != 0)
    return {};
  // After connect, getsockname yields the source address the kernel would use toward to.
  const std::uint32_t local = ntohl(sin.sin_addr.s_addr);
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return {};
  LocalNet net;
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask)
      continue;
    if (ntohl(reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr) != local)
      continue;
    const std::uint32_t mask = ntohl(reinterpret_cast<struct sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    net = LocalNet{local, static_cast<std::uint8_t>(__builtin_popcount(mask))};
    break;
  }
  ::freeifaddrs(list);
  return net;
}

Endpoint from_sockaddr(const struct sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&ss);
    return Endpoint{ntohl(sin->sin_addr.s_addr), ntohs(sin->sin_port)};
  }
  // Any family other than IPv4 or IPv6 yields a default Endpoint.
  if (ss.ss_family != AF_INET6)
    return {};
  const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(&ss);
  const std::uint8_t* b = sin6->sin6_addr.s6_addr;
  // A dual-stack socket reports IPv4 peers as v4-mapped addresses; these become plain IPv4
  // endpoints, so a peer compares equal whichever socket it arrived on. Bytes 12 to 15 hold the
  // IPv4 address in network order.
  if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
    const std::uint32_t a =
        (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
    return Endpoint{a, ntohs(sin6->sin6_port)};
  }
  Ip6 a;
  std::memcpy(a.data(), b, a.size());
  return Endpoint::ipv6(a, ntohs(sin6->sin6_port));
}

namespace {
constexpr std::size_t CONTROL_BYTES = 64;  // room for one UDP_SEGMENT / UDP_GRO control message

// The destination in the socket's own family; an IPv6 destination on an IPv4 socket stays empty
// (length 0) and its datagram is refused by the kernel, as an unreachable one would be.
socklen_t to_sockaddr(const Endpoint& to, bool ipv6_socket, struct sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (!ipv6_socket) {
    if (to.v6)
      return 0;
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(to.addr);
    sin->sin_port = htons(to.port);
    return sizeof *sin;
  }
  auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(to.port);
  if (to.v6) {
    std::memcpy(&sin6->sin6_addr, to.addr6.data(), to.addr6.size());
  } else {
    std::uint8_t* b = sin6->sin6_addr.s6_addr;
    b[10] = b[11] = 0xff;
    for (int i = 0; i < 4; ++i)
      b[12 + i] = static_cast<std::uint8_t>(to.addr >> (24 - 8 * i));
  }
  return sizeof *sin6;
}

bool is_ipv6_socket(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  // A socket whose name cannot be read counts as IPv4.
  return getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
}
}  // namespace

// Every buffer is allocated once here, SLOTS slots of SLOT_BYTES in arena_ (64 * 65000 = 4,160,000
// bytes) plus one address, iovec, header and control area per slot, so add and flush allocate
// nothing.
SendBatch::SendBatch(int fd)
    : fd_(fd),
      ipv6_socket_(is_ipv6_socket(fd)),
      arena_(SLOTS * SLOT_BYTES),
      slots_(SLOTS),
      addrs_(SLOTS),
      iov_(SLOTS),
      msgs_(SLOTS),
      control_(SLOTS * CONTROL_BYTES) {
  // Probe for send offload once: a zero segment size is accepted exactly when it is supported.
  int zero = 0;
  gso_ = setsockopt(fd_, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0;
}

void SendBatch::add(const Endpoint& to, ByteView packet) {
  // Tries to extend the last slot's run: same destination, run not closed, packet no larger than
  // the segment size, fewer than MAX_SEGMENTS and room left. With seg 1400, packets of 1400, 1400
  // and 600 bytes make one 3400-byte slot of count 3, closed by the 600-byte one.
  if (count_ > 0 && gso_) {
    Slot& s = slots_[count_ - 1];
    if (s.to == to && !s.closed && packet.size() <= s.seg && s.count < MAX_SEGMENTS &&
        s.len + packet.size() <= SLOT_BYTES) {
      std::memcpy(arena_.data() + (count_ - 1) * SLOT_BYTES + s.len, packet.data(), packet.size());
      s.len += packet.size();
      ++s.count;
      if (packet.size() < s.seg)
        s.closed = true;
      return;
    }
  }
  if (packet.size() > SLOT_BYTES)
    return;  // larger than any datagram we make
  // A full batch is sent before a slot is reused, so add may make the system call itself.
  if (count_ == SLOTS)
    flush();
  std::memcpy(arena_.data() + count_ * SLOT_BYTES, packet.data(), packet.size());
  // A new slot starts a run whose segment size is this packet's size.
  slots_[count_] = Slot{to, packet.size(), packet.size(), 1, false};
  ++count_;
}

void SendBatch::send_one_by_one(std::size_t i) {
  const Slot& s = slots_[i];
  struct sockaddr_storage ss;
  const socklen_t len = to_sockaddr(s.to, ipv6_socket_, ss);
  // A destination this socket's family cannot express is dropped.
  if (len == 0)
    return;
  // Cuts the run at seg boundaries, with the last piece taking what is left: len 3400 with seg
  // 1400 sends 1400, 1400 and 600 bytes. Send errors are ignored.
  for (std::size_t off = 0; off < s.len; off += s.seg) {
    ::sendto(fd_, arena_.data() + i * SLOT_BYTES + off, std::min(s.seg, s.len - off), 0,
             reinterpret_cast<const struct sockaddr*>(&ss), len);
  }
}

// Headers are rebuilt from the slots on every flush, because add fills only arena_ and slots_.
void SendBatch::flush() {
  for (std::size_t i = 0; i < count_; ++i) {
    const Slot& s = slots_[i];
    const socklen_t len = to_sockaddr(s.to, ipv6_socket_, addrs_[i]);
    iov_[i] = {arena_.data() + i * SLOT_BYTES, s.len};
    std::memset(&msgs_[i], 0, sizeof msgs_[i]);
    auto& h = msgs_[i].msg_hdr;
    h.msg_name = &addrs_[i];
    h.msg_namelen = len;
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
    // Only runs of two or more datagrams carry a UDP_SEGMENT message with the segment size; the
    // kernel then cuts the payload into datagrams of that size, the last one possibly shorter.
    if (s.count > 1) {
      h.msg_control = control_.data() + i * CONTROL_BYTES;
      h.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
      struct cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const std::uint16_t seg = static_cast<std::uint16_t>(s.seg);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    }
  }
  std::size_t done = 0;
  while (done < count_) {
    // sendmmsg returns how many messages it took starting at done; on failure, the failing message
    // is the one at done.
    const int n = ::sendmmsg(fd_, msgs_.data() + done, static_cast<unsigned>(count_ - done), 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // A run the kernel would not take whole still goes out datagram by datagram; otherwise a
      // full buffer or an unreachable peer costs this message, as a lossy link would.
      if (slots_[done].count > 1 && errno != EAGAIN && errno != ENOBUFS)
        send_one_by_one(done);
      ++done;
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  // The batch is empty afterwards, whether or not every message went out.
  count_ = 0;
}

RecvBatch::RecvBatch(int fd)
    : fd_(fd),
      arena_(SLOTS * SLOT_BYTES),
      addrs_(SLOTS),
      iov_(SLOTS),
      msgs_(SLOTS),
      control_(SLOTS * CONTROL_BYTES) {
  int on = 1;
  // Receive offload is on only if the kernel accepts the option; without it, each read is one
  // datagram.
  gro_ = setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  packets_.reserve(SLOTS * SendBatch::MAX_SEGMENTS);
}

std::size_t RecvBatch::receive() {
  // Headers are reset before every call because recvmmsg overwrites the name length, control
  // length and flags of each message it fills.
  for (std::size_t i = 0; i < SLOTS; ++i) {
    iov_[i] = {arena_.data() + i * SLOT_BYTES, SLOT_BYTES};
    std::memset(&msgs_[i], 0, sizeof msgs_[i]);
    auto& h = msgs_[i].msg_hdr;
    h.msg_name = &addrs_[i];
    h.msg_namelen = sizeof addrs_[i];
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
    if (gro_) {
      h.msg_control = control_.data() + i * CONTROL_BYTES;
      h.msg_controllen = CONTROL_BYTES;
    }
  }
  // Views from the previous call point into the same arena, so they become invalid here.
  packets_.clear();
  // MSG_DONTWAIT keeps the call from blocking; with nothing waiting it returns -1, the loop below
  // does nothing, and 0 is returned.
  const int n = ::recvmmsg(fd_, msgs_.data(), SLOTS, MSG_DONTWAIT, nullptr);
  full_ = n == static_cast<int>(SLOTS);
  for (int i = 0; i < n; ++i) {
    const auto& h = msgs_[i].msg_hdr;
    const std::uint8_t* data = arena_.data() + static_cast<std::size_t>(i) * SLOT_BYTES;
    const std::size_t len = msgs_[i].msg_len;
    // Without a UDP_GRO message, the whole read is one datagram.
    std::size_t seg = len;
    if (gro_) {
      for (struct cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<struct msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0)
            seg = static_cast<std::size_t>(size);
        }
      }
    }
    const Endpoint from = from_sockaddr(addrs_[static_cast<std::size_t>(i)]);
    // A coalesced read is cut at seg: 3400 bytes with segment size 1400 give datagrams of 1400,
    // 1400 and 600 bytes, all from the same sender.
    for (std::size_t off = 0; off < len; off += seg) {
      packets_.push_back({ByteView(data + off, std::min(seg, len - off)), from});
    }
    // An empty datagram makes no pass through the loop above, so it is added explicitly to stay
    // visible to the caller.
    if (len == 0)
      packets_.push_back({ByteView(data, 0), from});
  }
  return packets_.size();
}

Fd termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // The signals are blocked for the calling thread before the signalfd is made, so they are
  // reported only through it instead of ending the process.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return Fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

// Ids come from last_, which only grows, starting just after MAIN_SOCKET.
std::optional<SocketId> ExtraSockets::open() {
  if (fds_.size() >= MAX)
    return std::nullopt;
  try {
    // INADDR_ANY with port 0 binds a kernel-chosen port on every IPv4 address, and buffer size 0
    // keeps the default buffers.
    Fd fd = open_udp(INADDR_ANY, 0, 0);
    fds_.emplace(++last_, std::move(fd));
    return last_;
  } catch (const std::exception&) {
    return std::nullopt;  // out of descriptors: the search makes do with fewer
  }
}

void ExtraSockets::close(SocketId id) {
  // Erasing the entry destroys its Fd, which closes the socket; an unknown id does nothing.
  fds_.erase(id);
}

void ExtraSockets::send(SocketId id, const Endpoint& to, ByteView packet) {
  const auto it = fds_.find(id);
  if (it == fds_.end())
    return;
  struct sockaddr_storage ss;
  // These sockets are IPv4, so an IPv6 destination gives length 0 and the packet is dropped.
  const socklen_t len = to_sockaddr(to, false, ss);
  if (len == 0)
    return;
  // A full socket buffer loses the datagram, as the network might.
  [[maybe_unused]] const ssize_t n = ::sendto(it->second.get(), packet.data(), packet.size(), 0,
                                              reinterpret_cast<struct sockaddr*>(&ss), len);
}

void ExtraSockets::watch(std::vector<struct pollfd>& fds, std::vector<SocketId>& ids) const {
  // Each pollfd and its id are appended together, so they share a position whenever the two
  // vectors were aligned before.
  for (const auto& [id, fd] : fds_) {
    fds.push_back({fd.get(), POLLIN, 0});
    ids.push_back(id);
  }
}

void ExtraSockets::receive(SocketId id, int max,
                           const std::function<void(ByteView, const Endpoint&)>& handle) {
  for (int i = 0; i < max; ++i) {
    const auto it = fds_.find(id);  // handle may have closed it
    if (it == fds_.end())
      return;
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // Every datagram is read into the shared buf_, so the view given to handle is valid only until
    // the next read.
    const ssize_t n = ::recvfrom(it->second.get(), buf_.data(), buf_.size(), 0,
                                 reinterpret_cast<struct sockaddr*>(&ss), &len);
    // Errors other than an empty queue still count toward max, so a socket that keeps failing
    // cannot hold this loop forever.
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return;
      continue;  // a pending error (an ICMP answer to a punch) is taken and cleared
    }
    handle(ByteView(buf_.data(), static_cast<std::size_t>(n)), from_sockaddr(ss));
  }
}

}  // namespace orvane::edge::os
