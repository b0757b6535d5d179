// edge: joins this machine to a community's layer-2 overlay through a tap interface.
#include <openssl/rand.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "edge/engine/edge_engine.h"
#include "edge/engine/mgmt.h"
#include "edge/engine/offload.h"
#include "edge/engine/options.h"
#include "edge/os_linux.h"

namespace {

using namespace orvane::edge;

// Buffer size handed to open_udp_any for the main socket: 4 << 20 is 4 MiB.
constexpr int SOCKET_BUFFER = 4 << 20;
constexpr int OVERLAY_NICE = -10;
// These caps limit the work each source gets per loop pass, so a flood on one source cannot hold
// the loop away from the others for long.
constexpr int TAP_READS_PER_PASS = 64;
constexpr int UDP_BATCHES_PER_PASS = 4;
constexpr int EXTRA_READS_PER_PASS = 64;  // per extra socket
// Addresses come and go (DHCP, IPv6 privacy addresses); the list the peers get follows them.
constexpr std::int64_t CANDIDATES_REFRESH_MS = 10'000;

using os::now;

void say(const std::string& line) {
  os::say("edge", line);
}

// The engine's outlet. UDP sends are queued in the SendBatch, which run flushes, and packets for
// an extra socket go through ExtraSockets. Frames bound for the device pass through the coalescer,
// which hands its output to to_tap.
class LinuxEdgeIo : public EdgeIo {
 public:
  LinuxEdgeIo(int tap, os::SendBatch& batch, os::ExtraSockets& extra)
      : tap_(tap),
        batch_(batch),
        extra_(extra),
        coalescer_([this](const VnetHdr& h, ByteView f) { to_tap(h, f); }) {}
  void send_udp(const Endpoint& to, ByteView packet) override { batch_.add(to, packet); }
  std::optional<SocketId> open_socket() override { return extra_.open(); }
  void close_socket(SocketId id) override { extra_.close(id); }
  void send_udp_via(SocketId id, const Endpoint& to, ByteView packet) override {
    if (id == MAIN_SOCKET)
      batch_.add(to, packet);
    else
      extra_.send(id, to, packet);
  }
  void write_tap(ByteView frame) override { coalescer_.add(frame); }
  void log(const std::string& line) override { say(line); }
  // Called after each batch of datagrams: whatever the coalescer holds goes to the device.
  void flush_tap() { coalescer_.flush(); }

 private:
  void to_tap(const VnetHdr& h, ByteView frame) {
    std::uint8_t hdr[VnetHdr::SIZE];
    h.write(hdr);
    // writev delivers the vnet header and the frame as one device packet without copying them
    // together.
    struct iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<std::uint8_t*>(frame.data()), frame.size()}};
    // A full device queue drops the frame, as a congested switch port would.
    [[maybe_unused]] const ssize_t n = ::writev(tap_, iov, 2);
  }

  int tap_;
  os::SendBatch& batch_;
  os::ExtraSockets& extra_;
  Coalescer coalescer_;
};

// Fills a T from OpenSSL's generator; a failure throws, and main reports it as fatal.
template <class T>
T random_value() {
  T r{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
    throw std::runtime_error("no random source");
  return r;
}

int run(EdgeOptions opt) {
  // Without a given MAC, one is derived from the community and address by default_mac.
  const Mac mac = opt.mac ? *opt.mac : default_mac(opt.community, opt.ip4);
  os::Fd tap;
  try {
    tap = os::open_tap({opt.iface, mac, opt.ip4, opt.prefix, static_cast<int>(OVERLAY_MTU)});
  } catch (const std::exception& e) {
    say(std::string("cannot create tap device ") + opt.iface + ": " + e.what());
    return 1;
  }
  os::Fd udp, mgmt;
  try {
    udp = os::open_udp_any(opt.local_port, SOCKET_BUFFER);
    // Management listens only on the loopback address, 127.0.0.1.
    mgmt = os::open_udp(0x7f000001, opt.mgmt_port, 0);
  } catch (const std::exception& e) {
    say(e.what());
    return 1;
  }
  os::Fd signals = os::termination_signals();
  // Every frame waits for this process to be scheduled twice (out of the device, into a socket);
  // on a machine busy with a game that wait is most of the overlay's added latency. Raising the
  // priority needs privileges the edge has anyway; without them it keeps the default.
  setpriority(PRIO_PROCESS, 0, OVERLAY_NICE);
  os::SendBatch batch(udp.get());
  os::RecvBatch inbox(udp.get());
  os::ExtraSockets extra;
  LinuxEdgeIo io(tap.get(), batch, extra);

  EdgeConfig cfg;
  cfg.community = opt.community;
  cfg.key = std::move(opt.key);
  cfg.mac = mac;
  cfg.ip4 = opt.ip4;
  cfg.prefix = opt.prefix;
  cfg.desc = opt.desc;
  cfg.accept_multicast = opt.accept_multicast;
  cfg.force_relay = opt.force_relay;
  cfg.verbose = opt.verbose;
  const std::int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  // The session id mixes wall-clock milliseconds with 16 random bits.
  EdgeEngine engine(std::move(cfg), io, make_session_id(unix_ms, random_value<std::uint16_t>()),
                    random_value<std::uint64_t>());
  std::fill(opt.key.begin(), opt.key.end(), '\0');

  // The port read back from the socket is the one the log and the candidate list report.
  const std::uint16_t udp_port = os::local_port(udp.get());
  say("interface " + opt.iface + " up: " + mac_to_string(mac) + " " + ip4_to_string(opt.ip4) + "/" +
      std::to_string(opt.prefix) + " mtu " + std::to_string(OVERLAY_MTU) + "; community " + opt.community +
      "; udp port " + std::to_string(udp_port) + "; management 127.0.0.1:" + std::to_string(opt.mgmt_port) +
      "; key from " + (opt.key_from_env ? "N2N_KEY" : "-k") + (opt.force_relay ? "; relay only" : ""));

  std::int64_t next_candidates = 0;
  LocalNet toward_supernode;
  std::int64_t next_resolve = 0;
  bool resolved = false;
  // Room for 65536 bytes of frame behind the header.
  std::vector<std::uint8_t> frame(65536 + VnetHdr::SIZE);
  Segmenter segmenter;
  std::vector<char> request(MAX_MGMT_DATAGRAM);
  std::int64_t next_tick = 0;
  std::vector<struct pollfd> fds;
  std::vector<SocketId> extra_ids;
  for (;;) {
    Now t = now();
    // Resolution is retried every 5 s until it succeeds and is then never repeated; success also
    // sets next_candidates to now, so candidates follow the new route at once.
    if (!resolved && t.mono_ms >= next_resolve) {
      if (auto ep = os::resolve(opt.supernode_host, opt.supernode_port)) {
        engine.set_supernode(*ep, t);
        toward_supernode = os::local_net_toward(*ep);
        engine.set_local_net(toward_supernode);
        next_candidates = t.mono_ms;
        resolved = true;
        say("supernode " + opt.supernode_host + " is " + ep->to_string());
      } else {
        say("cannot resolve supernode " + opt.supernode_host + "; retrying");
        next_resolve = t.mono_ms + 5000;
      }
    }
    if (t.mono_ms >= next_candidates) {
      engine.set_local_candidates(os::local_candidates(udp_port, opt.iface, toward_supernode.addr), t);
      next_candidates = t.mono_ms + CANDIDATES_REFRESH_MS;
    }
    if (t.mono_ms >= next_tick) {
      engine.tick(t);
      // Whatever the tick queued is sent before the wait.
      batch.flush();
      next_tick = t.mono_ms + timing::TICK_MS;
    }
    // Slots 0–3 are fixed (signals, UDP, device, management); then comes one slot per extra socket
    // in extra_ids order, which the handlers below index as 4 + i.
    fds = {
        {signals.get(), POLLIN, 0}, {udp.get(), POLLIN, 0}, {tap.get(), POLLIN, 0}, {mgmt.get(), POLLIN, 0}};
    extra_ids.clear();
    extra.watch(fds, extra_ids);
    // poll sleeps at most until the next tick, or not at all when the tick is already due.
    const int wait = static_cast<int>(std::max<std::int64_t>(0, next_tick - t.mono_ms));
    // An interrupted poll leaves every revents at the 0 set above, so the pass handles nothing and
    // the loop goes round again.
    if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
      say(std::string("poll failed: ") + std::strerror(errno));
      return 1;
    }
    // Any event on the signal descriptor ends the loop and leads to an orderly shutdown.
    if (fds[0].revents)
      break;
    if (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      say("interface " + opt.iface + " went away");
      return 1;
    }
    // The wait may have been long, so the handlers get a fresh time.
    t = now();
    // An error pending on the socket is taken (and cleared) by the receive as well.
    if (fds[1].revents & (POLLIN | POLLERR)) {
      for (int round = 0; round < UDP_BATCHES_PER_PASS; ++round) {
        const std::size_t n = inbox.receive();
        for (std::size_t i = 0; i < n; ++i)
          engine.on_udp(inbox.packet(i), inbox.from(i), t);
        // Device writes and replies go out after each batch, before the next batch is taken.
        io.flush_tap();
        batch.flush();
        // A batch that was not full means the socket has been drained for now.
        if (!inbox.full())
          break;
      }
    }
    if (fds[2].revents & POLLIN) {
      for (int i = 0; i < TAP_READS_PER_PASS; ++i) {
        const ssize_t n = ::read(tap.get(), frame.data(), frame.size());
        // A read shorter than the header, including a failed read, ends this pass.
        if (n < static_cast<ssize_t>(VnetHdr::SIZE))
          break;
        const VnetHdr h = VnetHdr::read(frame.data());
        const std::span<std::uint8_t> body(frame.data() + VnetHdr::SIZE,
                                           static_cast<std::size_t>(n) - VnetHdr::SIZE);
        // segmenter.split turns the frame and its header into the segments the engine receives one
        // by one.
        segmenter.split(h, body, [&](ByteView seg) { engine.on_tap_frame(seg, t); });
      }
      batch.flush();
    }
    for (std::size_t i = 0; i < extra_ids.size(); ++i) {
      if (!(fds[4 + i].revents & (POLLIN | POLLERR)))
        continue;
      // Datagrams from an extra socket reach the engine tagged with that socket's id.
      extra.receive(extra_ids[i], EXTRA_READS_PER_PASS,
                    [&](ByteView p, const Endpoint& from) { engine.on_udp(p, from, t, extra_ids[i]); });
      io.flush_tap();
      batch.flush();
    }
    if (fds[3].revents & (POLLIN | POLLERR)) {
      os::answer_management(mgmt.get(), request,
                            [&](std::string_view req) { return engine.management(req, t); });
    }
  }
  // shutdown may queue final packets, so the batch is flushed after it.
  engine.shutdown(now());
  batch.flush();
  say("stopping; interface " + opt.iface + " removed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering puts each log line out at once, even when stdout is a pipe or a file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> env_key;
  if (const char* k = std::getenv("N2N_KEY"))
    env_key = k;
  auto parsed = parse_edge_args(args, env_key);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::puts(edge_usage().c_str());
    return 0;
  }
  if (auto* e = std::get_if<UsageError>(&parsed)) {
    std::printf("edge: %s\n", e->reason.c_str());
    // Exit codes are 0 for help, 2 for bad arguments and 1 when running fails.
    return 2;
  }
  try {
    return run(std::move(std::get<EdgeOptions>(parsed)));
  } catch (const std::exception& e) {
    say(std::string("fatal: ") + e.what());
    return 1;
  }
}
