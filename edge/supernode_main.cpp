// supernode: rendezvous and relay for the edges of any number of communities.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "edge/engine/mgmt.h"
#include "edge/engine/options.h"
#include "edge/engine/supernode_engine.h"
#include "edge/os_linux.h"

namespace {

using namespace orvane::edge;

using os::now;

void say(const std::string& line) {
  os::say("supernode", line);
}

// Engine output is only queued in the batch; run flushes it after each tick and after each round
// of received datagrams.
class LinuxSupernodeIo : public SupernodeIo {
 public:
  explicit LinuxSupernodeIo(os::SendBatch& b) : batch_(b) {}
  void send_udp(const Endpoint& to, ByteView packet) override { batch_.add(to, packet); }
  void log(const std::string& line) override { say(line); }

 private:
  os::SendBatch& batch_;
};

int run(const SupernodeOptions& opt) {
  os::Fd udp, mgmt;
  try {
    udp = os::open_udp_any(opt.port, 4 << 20);
    mgmt = os::open_udp(0x7f000001, opt.mgmt_port, 0);
  } catch (const std::exception& e) {
    say(e.what());
    return 1;
  }
  // Signals are blocked and turned into a descriptor before the loop, so termination arrives
  // through poll.
  os::Fd signals = os::termination_signals();
  os::SendBatch batch(udp.get());
  os::RecvBatch inbox(udp.get());
  LinuxSupernodeIo io(batch);
  // Cookies and claims are keyed per run: a restart invalidates them, and edges simply re-register.
  std::array<std::uint8_t, 32> secret{};
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
    say("no random source for the cookie key");
    return 1;
  }
  SupernodeEngine engine(io, SecretKey(secret), opt.verbose);
  // The local copy of the key bytes is wiped once the engine has been built.
  OPENSSL_cleanse(secret.data(), secret.size());
  say("listening on udp port " + std::to_string(opt.port) + " (IPv4 and IPv6)" +
      "; management 127.0.0.1:" + std::to_string(opt.mgmt_port));
  std::vector<char> request(MAX_MGMT_DATAGRAM);
  // Starting at 0 forces a tick on the first pass.
  std::int64_t next_tick = 0;
  for (;;) {
    Now t = now();
    // The engine ticks about once a second, and its queued output is flushed right away.
    if (t.mono_ms >= next_tick) {
      engine.tick(t);
      batch.flush();
      next_tick = t.mono_ms + 1000;
    }
    struct pollfd fds[3] = {{signals.get(), POLLIN, 0}, {udp.get(), POLLIN, 0}, {mgmt.get(), POLLIN, 0}};
    // The timeout is the time left until the next tick, so poll wakes for it even with no traffic;
    // EINTR just starts another pass.
    if (::poll(fds, 3, static_cast<int>(next_tick - t.mono_ms)) < 0 && errno != EINTR) {
      say(std::string("poll failed: ") + std::strerror(errno));
      return 1;
    }
    // Any event on the signal descriptor ends the loop; the signal itself is not read.
    if (fds[0].revents)
      break;
    // Time is taken again after the wait so received datagrams carry the current time.
    t = now();
    if (fds[1].revents & (POLLIN | POLLERR)) {
      // At most four batches per wakeup, continuing only while the last one filled every slot, so
      // ticks, signals and management requests are not starved.
      for (int round = 0; round < 4; ++round) {
        const std::size_t n = inbox.receive();
        for (std::size_t i = 0; i < n; ++i)
          engine.on_udp(inbox.packet(i), inbox.from(i), t);
        batch.flush();
        if (!inbox.full())
          break;
      }
    }
    if (fds[2].revents & (POLLIN | POLLERR)) {
      os::answer_management(mgmt.get(), request,
                            [&](std::string_view req) { return engine.management(req, t); });
    }
  }
  say("stopping");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // stdout is line-buffered; the exit codes are 0 for help, 2 for a usage error, and 1 when run
  // fails or throws.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  auto parsed = parse_supernode_args(std::vector<std::string>(argv + 1, argv + argc));
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::puts(supernode_usage().c_str());
    return 0;
  }
  if (auto* e = std::get_if<UsageError>(&parsed)) {
    std::printf("supernode: %s\n", e->reason.c_str());
    return 2;
  }
  try {
    return run(std::get<SupernodeOptions>(parsed));
  } catch (const std::exception& e) {
    say(std::string("fatal: ") + e.what());
    return 1;
  }
}
