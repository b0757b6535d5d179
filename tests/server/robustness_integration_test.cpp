// The real orvane-server under abuse, faults and restarts: idle and slow connections, a peer
// that never reads, a locked or full database, code guessing from many devices, forwarded
// headers, long downloads, and a process that is killed with its rooms.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "client/modules/protocol.h"
#include "tests/server/ws_test_client.h"
#include "tests/support/eventually.h"
#include "tests/support/server_process.h"
#include "tests/support/sqlite_write_lock.h"
#include "tests/support/temp_dir.h"

namespace orvane::testing {
namespace {

namespace proto = orvane::protocol;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* ADMIN_TOKEN = "robust-admin-token-9d2e";

// Many sockets in this process: take what the system allows.
void raise_open_file_limit() {
  // Zero-initialised so the struct is fully set before getrlimit fills it.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The soft limit is lifted to the hard limit: the idle-connection case alone holds over 1100
  // sockets in this process.
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// A plain TCP connection from a chosen loopback address (all of 127.0.0.0/8 is ours to use).
class RawClient {
 public:
  // Binding to `from` before connecting makes the server see that source address. A positive
  // receive_buffer shrinks SO_RCVBUF before connect, so it applies from the handshake on and this
  // side accepts little unread data.
  RawClient(std::uint16_t port, const std::string& from = "127.0.0.1", int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    if (receive_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The local port stays zero, so the kernel picks it and only the address is fixed.
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      // errno is saved before close, which may overwrite it.
      const std::string why = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("connect from " + from + ": " + why);
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False once the peer is gone.
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE,
      // which would end the whole test process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Up to `max` bytes within `wait`: "" on time-out; nullopt once the peer closed or reset.
  std::optional<std::string> receive(std::size_t max, std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // A poll error is reported like a time-out, as "".
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
      return std::string{};
    }
    std::string data(max, '\0');
    // MSG_DONTWAIT keeps a readiness that vanished from blocking past `wait`.
    const ssize_t n = ::recv(fd_, data.data(), max, MSG_DONTWAIT);
    if (n <= 0) {
      // Zero bytes is an orderly close and any error other than EAGAIN (a reset, say) means the
      // connection is gone; both give nullopt.
      return n < 0 && errno == EAGAIN ? std::optional<std::string>(std::string{}) : std::nullopt;
    }
    data.resize(static_cast<std::size_t>(n));
    return data;
  }
  // Reads until the server closes; how many bytes came. nullopt when it stays open past `wait`.
  std::optional<std::size_t> drain(std::chrono::milliseconds wait) {
    std::size_t total = 0;
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
      // Each round waits at most 100 ms, so the deadline is checked at least that often. Example:
      // drain(10s) against a server that closes after 3 s returns the byte count after about 3.1
      // s.
      auto data = receive(1 << 16, 100ms);
      if (!data) {
        return total;
      }
      total += data->size();
    }
    return std::nullopt;
  }
  // True when the server has closed this connection (waits up to `wait`).
  bool closed_by_server(std::chrono::milliseconds wait) { return drain(wait).has_value(); }
  // The response head of an HTTP request written before; "" when none came.
  std::string read_head(std::string& rest) {
    std::string head;
    // Bytes after the blank line belong to the body; they are handed back through `rest`, so a
    // caller reading the body must start from it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto data = receive(4096, 5s);
      if (!data || data->empty()) {
        return {};
      }
      head += *data;
    }
    // The +4 keeps the terminating blank line inside the head.
    const auto end = head.find("\r\n\r\n") + 4;
    rest = head.substr(end);
    head.resize(end);
    return head;
  }

 private:
  int fd_ = -1;
};

// One masked client text frame.
std::string ws_text_frame(const std::string& text) {
  // 0x81 sets FIN with the text opcode. The length byte's high bit marks the frame as masked, as
  // client frames must be. Lengths of 126 and over take the 16-bit extended form, so this covers
  // texts up to 65535 bytes. Example: a 200-byte text starts 0x81, 0xFE, 0x00, 0xC8, then the
  // mask.
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  if (text.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | text.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(text.size() >> 8));
    frame.push_back(static_cast<char>(text.size() & 0xFF));
  }
  // The server unmasks with whatever key it is sent, so a fixed key is enough here.
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  }
  return frame;
}

// Reads VmRSS, in kB, from /proc/<pid>/status. stol skips the leading spaces and stops at " kB".
// The result is -1 when no such line is found, for instance once the process has gone.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

struct Peer {
  Device device;
  std::unique_ptr<WsClient> ws;
};

Peer sign_in(std::uint16_t port) {
  // The device is registered over HTTP first; its credentials then sign in the WebSocket.
  Peer peer{register_device(port), nullptr};
  peer.ws = signed_in(port, peer.device);
  return peer;
}

proto::RoomGrant grant_from(WsClient& ws) {
  auto grant = ws.next_of("room_grant");
  // EXPECT rather than ASSERT, because this helper returns a value; on failure an empty grant
  // comes back and the caller's own checks fail.
  EXPECT_TRUE(grant);
  return grant ? proto::read_room_grant(*grant) : proto::RoomGrant{};
}

std::string error_code_of(WsClient& ws) {
  auto error = ws.next_of("error");
  // The placeholder makes a missing frame show up readably in the caller's equality check.
  return error ? proto::read_error(*error).code : std::string("(no error frame)");
}

// Skips presence frames until one for which `wanted` holds; false when none comes.
bool presence_where(WsClient& ws, const std::function<bool(const proto::PresenceFrame&)>& wanted) {
  // Other frame types and non-matching presence frames are passed over; the loop ends when next_of
  // yields nothing.
  while (auto frame = ws.next_of("presence")) {
    if (wanted(proto::read_presence(*frame))) {
      return true;
    }
  }
  return false;
}

// `member` indexes the presence list; with an owner signed in first and one member after, index 1
// is that member.
bool ping_reported(WsClient& ws, std::size_t member, int ping) {
  return presence_where(ws, [&](const proto::PresenceFrame& p) {
    return p.members.size() > member && p.members[member].ping == ping;
  });
}

Json admin_rooms(std::uint16_t port) {
  const auto result = http_request(port, "GET", "/admin/rooms", {},
                                   {{"Authorization", std::string("Bearer ") + ADMIN_TOKEN}});
  EXPECT_EQ(result.status, 200U) << result.body;
  // Parsing with exceptions off turns a malformed body into a discarded value instead of throwing
  // out of the test.
  return Json::parse(result.body, nullptr, false);
}

std::size_t lines_with(const ServerProcess& server, const std::string& text) {
  const auto lines = server.output();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

// ---- Limits that hold the process up ----

TEST(ServerUnderAbuse, IdleAndSlowConnectionsDoNotLockOthersOut) {
  raise_open_file_limit();
  // Connections that have not finished their HTTP header within 2 s are to be closed.
  ServerProcess server({.args = {"--header-timeout", "2"}});
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 1100; ++i) {  // 50 from each of 22 addresses, under the per-address cap
    idle.push_back(std::make_unique<RawClient>(server.port(), "127.0.1." + std::to_string(1 + i / 50)));
  }
  // Slow clients: a header that never ends, one byte at a time.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port(), "127.0.2." + std::to_string(1 + i)));
    // The header is left unfinished, with an open header value that the drip thread keeps growing.
    slow.back()->send_all("POST /register HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  std::atomic<bool> dripping = true;
  // Each slow client gets one more byte every 300 ms, so it is never idle; closing it needs a
  // deadline on the whole header, not on silence.
  std::thread drip([&] {
    while (dripping) {
      for (auto& client : slow) {
        client->send_all("a");
      }
      std::this_thread::sleep_for(300ms);
    }
  });

  const auto start = Clock::now();
  const auto device = register_device(server.port());
  Json ok;
  auto ws = signed_in(server.port(), device, "0.7.3", &ok);
  const auto took = Clock::now() - start;
  EXPECT_EQ(ok["uid"], device.uid);
  // Under 2 s is within the header timeout, so this client was served while all 1120 others still
  // held their connections.
  EXPECT_LT(took, 2s) << "registration and sign-in took "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // The header deadline ends every one of them, the drip notwithstanding.
  std::size_t closed = 0;
  for (auto& client : idle) {
    closed += client->closed_by_server(10s);
  }
  for (auto& client : slow) {
    closed += client->closed_by_server(10s);
  }
  // The flag is cleared before join, or the drip loop would never end.
  dripping = false;
  drip.join();
  EXPECT_EQ(closed, idle.size() + slow.size());
  // The signed-in client is past its handshake: the deadline is not its concern.
  ws->send(proto::create_room());
  EXPECT_TRUE(ws->next_of("room_grant"));
}

TEST(ServerUnderAbuse, ConnectionCapsInTotalAndPerAddress) {
  // At most 12 connections in total and 4 per source address.
  ServerProcess server({.args = {"--max-connections", "12", "--max-connections-per-address", "4"}});
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port(), "127.0.3.1"));
  }
  // A fifth connection from an address that already holds four.
  RawClient fifth(server.port(), "127.0.3.1");
  EXPECT_TRUE(fifth.closed_by_server(5s)) << "over the per-address cap";
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port(), "127.0.3." + std::to_string(2 + i / 4)));
  }
  // A fresh address, so only the total cap can refuse it.
  RawClient thirteenth(server.port(), "127.0.3.9");
  EXPECT_TRUE(thirteenth.closed_by_server(5s)) << "over the total cap";
  // With no wait, "" means still open with nothing to read; a closed connection would give
  // nullopt.
  EXPECT_EQ(held.front()->receive(1, 0ms), std::string{}) << "the ones within the caps stay open";
  held.clear();  // places come back as connections end
  // Retried because the server notices closed connections only after a while; until then a request
  // may be refused or throw.
  EXPECT_TRUE(eventually([&] {
    try {
      return http_request(server.port(), "GET", "/j/ABCDEF").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
  EXPECT_TRUE(server.wait_for_output("turned away"));
}

TEST(ServerUnderAbuse, APeerThatNeverReadsIsClosedAndMemoryStaysBounded) {
  // A 64 KiB send queue per connection; frame and join limits are set high so no rate budget stops
  // the reader before its queue does.
  ServerProcess server({.args = {"--send-queue-bytes", "65536", "--frame-limit", "1000000", "--join-limit",
                                 "1000000", "--admin-token", ADMIN_TOKEN}});
  auto owner = sign_in(server.port());
  owner.ws->send(proto::create_room());
  const auto code = grant_from(*owner.ws).join_code;
  const auto device = register_device(server.port());
  const long rss_before = rss_kib(server.pid());

  // A 4 KiB receive buffer that is never read, so answers pile up in the server's send queue
  // rather than in the kernel.
  RawClient reader(server.port(), "127.0.0.1", 4096);
  // The upgrade is done by hand because this client must never read after the handshake, beyond
  // the 101 head.
  reader.send_all(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string rest;
  ASSERT_NE(reader.read_head(rest).find(" 101 "), std::string::npos);
  ASSERT_TRUE(reader.send_all(ws_text_frame(proto::auth(device.device_token, "0.7.3").dump())));
  // Every join of its own room is answered with its grant and presence again: ask and never read.
  const std::string ask = ws_text_frame(proto::join_code(code).dump());
  std::size_t asked = 0;
  const auto until = Clock::now() + 60s;
  bool open = true;
  // send_all blocks while the buffers are full and returns false once the server closes the
  // connection; the 60 s bound stops the loop if it never does.
  while ((open = reader.send_all(ask)) && Clock::now() < until) {
    ++asked;
  }
  EXPECT_FALSE(open) << "the server never closed the connection (" << asked << " asked)";
  EXPECT_TRUE(server.wait_for_output("send queue over 65536 bytes"));
  const long rss_after = rss_kib(server.pid());
  // Unbounded, the answers to what was asked would be held in full; bounded, they are not.
  EXPECT_LT(rss_after - rss_before, 64 * 1024)
      << "server grew from " << rss_before << " to " << rss_after << " KiB";
  // Once the reader is dropped, only the owner's connection remains.
  EXPECT_TRUE(eventually([&] { return admin_rooms(server.port())["connections"] == 1; }));
  owner.ws->send(proto::rtt(5));  // the rest are served as before
  EXPECT_TRUE(owner.ws->next_of("presence"));
}

// ---- Failures answer, never kill ----

using WriteLock = orvane::testing::SqliteWriteLock;

// The invite codes of the rooms a server holds, as its admin endpoint lists them.
std::set<std::string> room_codes(const ServerProcess& server) {
  std::set<std::string> codes;
  const Json listed = admin_rooms(server.port());
  for (const auto& room : listed["rooms"]) {
    codes.insert(room["join_code"].get<std::string>());
  }
  return codes;
}

TEST(ServerFaults, DatabaseLockedForTenSeconds) {
  TempDir dir;
  const std::string db = (dir.path() / "server.db").string();
  // Presence every 0.05 s makes a reported ping arrive quickly.
  const std::vector<std::string> args = {"--db", db, "--admin-token", ADMIN_TOKEN, "--presence-interval",
                                         "0.05"};
  std::string first_code;
  std::string second_code;
  {
    ServerProcess server({.args = args});
    auto owner = sign_in(server.port());
    auto member = sign_in(server.port());
    auto late = sign_in(server.port());
    owner.ws->send(proto::create_room());
    first_code = grant_from(*owner.ws).join_code;
    member.ws->send(proto::join_code(first_code));
    grant_from(*member.ws);

    // The lock is held from this process for the next ten seconds, until release.
    WriteLock lock(db);
    const auto locked_at = Clock::now();
    // Registration writes to the database, so while it is locked the answer is 503 rather than a
    // failure of the process.
    EXPECT_EQ(http_request(server.port(), "POST", "/register").status, 503U);
    // Rooms go on: a new one, a join, presence.
    late.ws->send(proto::create_room());
    second_code = grant_from(*late.ws).join_code;
    member.ws->send(proto::rtt(33));
    // Index 1 is the member, who joined after the owner.
    EXPECT_TRUE(ping_reported(*owner.ws, 1, 33));
    EXPECT_EQ(http_request(server.port(), "POST", "/register").status, 503U);
    // Sleeping until a fixed point keeps the outage at ten seconds, however long the steps above
    // took.
    std::this_thread::sleep_until(locked_at + 10s);  // the length of the outage
    EXPECT_EQ(http_request(server.port(), "POST", "/register").status, 503U);
    lock.release();

    // After release the pending room state is written and logged.
    EXPECT_TRUE(server.wait_for_output("rooms saved again", 5s));
    EXPECT_EQ(http_request(server.port(), "POST", "/register").status, 200U);
    // Repeated failed writes during the outage produce a single log line, not one per attempt.
    EXPECT_EQ(lines_with(server, "database failing"), 1U) << "one line for the outage";
    EXPECT_EQ(server.stop(), 0);
  }
  ServerProcess again({.args = args});
  // A fresh server on the same file lists both rooms, including the one created while the database
  // was locked.
  EXPECT_EQ(room_codes(again), (std::set<std::string>{first_code, second_code}));
}

// A small filesystem of our own, in a mount namespace of this process only.
class SmallFilesystem {
 public:
  // Without root nothing is mounted and the caller skips. Otherwise the mount namespace is
  // unshared, all mounts are made private so nothing propagates outward, and a 1 MiB tmpfs is
  // mounted on the temporary directory. Servers started afterwards inherit this namespace.
  SmallFilesystem() {
    if (geteuid() != 0) {
      return;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
      throw std::runtime_error(std::string("small filesystem: ") + std::strerror(errno));
    }
    mounted_ = true;
  }
  ~SmallFilesystem() {
    if (mounted_) {
      // MNT_DETACH unmounts lazily, so a file still open inside does not keep it mounted.
      umount2(dir_.path().c_str(), MNT_DETACH);
    }
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] std::filesystem::path path() const { return dir_.path(); }

  // Writes a file until the filesystem is full.
  void fill() {
    // Each 4 KiB chunk is flushed, so a full filesystem fails the write and ends the loop.
    std::ofstream filler(path() / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), chunk.size())) {
      filler.flush();
    }
  }
  void free() { std::filesystem::remove(path() / "filler"); }

 private:
  // Declared before mounted_, so the directory exists when the constructor mounts onto it.
  TempDir dir_{"orvane-smallfs"};
  bool mounted_ = false;
};

TEST(ServerFaults, DatabaseOnAFullFilesystem) {
  SmallFilesystem fs;
  if (!fs.mounted()) {
    GTEST_SKIP() << "needs root for a private mount";
  }
  const std::string db = (fs.path() / "server.db").string();
  const std::vector<std::string> args = {"--db", db, "--admin-token", ADMIN_TOKEN};
  std::string code;
  std::string kept_code;
  {
    ServerProcess server({.args = args});
    auto owner = sign_in(server.port());
    auto member = sign_in(server.port());
    owner.ws->send(proto::create_room());
    kept_code = grant_from(*owner.ws).join_code;
    // Filled only after the first room, so that room was written while there was still space.
    fs.fill();

    EXPECT_EQ(http_request(server.port(), "POST", "/register").status, 503U);
    member.ws->send(proto::create_room());  // answered from memory; written once there is room
    code = grant_from(*member.ws).join_code;
    EXPECT_FALSE(code.empty());
    // The failure is logged once the server tries to save the new room.
    EXPECT_TRUE(server.wait_for_output("database failing"));
    EXPECT_EQ(http_request(server.port(), "POST", "/register").status, 503U);
    fs.free();
    EXPECT_TRUE(server.wait_for_output("rooms saved again", 5s));
    EXPECT_EQ(http_request(server.port(), "POST", "/register").status, 200U);
    EXPECT_EQ(server.stop(), 0);
  }
  ServerProcess again({.args = args});
  EXPECT_EQ(room_codes(again), (std::set<std::string>{kept_code, code}));
}

// ---- Budgets and forwarded addresses ----

TEST(ServerUnderAbuse, CodeGuessingFromManyDevicesIsRefusedWithRate) {
  // The registration budget is set high so the devices can register; each device may make 2 bad
  // guesses and each source 5; loopback is a trusted proxy, so the forwarded header sets the
  // source.
  ServerProcess server({.args = {"--register-limit", "1000", "--bad-join-limit", "2",
                                 "--bad-join-address-limit", "5", "--trusted-proxy", "127.0.0.1/32"}});
  struct Case {
    const char* name;
    std::vector<std::string> sources;  // forwarded by the trusted proxy, one per device in turn
    std::string neighbour;
  };
  const Case cases[] = {
      {"one IPv4 address", {"203.0.113.7"}, "203.0.113.8"},
      {"one IPv6 /64", {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ab::3"}, "2001:db8:1:3::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, int> answers;
    // Four devices with two guesses each make 8. No device exceeds its 2, but the source's 5 run
    // out: guesses 1 to 5 give ERR_BAD_CODE and 6 to 8 give ERR_RATE.
    for (int i = 0; i < 4; ++i) {
      const auto device = register_device(server.port());
      auto ws = signed_in(server.port(), device, "0.7.3", nullptr,
                          {{"X-Forwarded-For", c.sources[i % c.sources.size()]}});
      for (int g = 0; g < 2; ++g) {
        // The codes ZZZZZA and ZZZZZB are expected to match no room.
        ws->send(proto::join_code("ZZZZZ" + std::string(1, static_cast<char>('A' + g))));
        ++answers[error_code_of(*ws)];
      }
    }
    EXPECT_EQ(answers[proto::ERR_BAD_CODE], 5);
    EXPECT_EQ(answers[proto::ERR_RATE], 3);
    auto neighbour = signed_in(server.port(), register_device(server.port()), "0.7.3", nullptr,
                               {{"X-Forwarded-For", c.neighbour}});
    neighbour->send(proto::join_code("ZZZZZZ"));
    // The neighbour has its own budget, so its first guess is answered as a bad code.
    EXPECT_EQ(error_code_of(*neighbour), proto::ERR_BAD_CODE);
  }
}

TEST(ServerUnderAbuse, RegistrationIsLimitedPerSlash64) {
  ServerProcess server({.args = {"--register-limit", "2", "--trusted-proxy", "127.0.0.1"}});
  auto from = [&](const std::string& ip) {
    return http_request(server.port(), "POST", "/register", {}, {{"X-Forwarded-For", ip}}).status;
  };
  EXPECT_EQ(from("2001:db8:5:6::1"), 200U);
  EXPECT_EQ(from("2001:db8:5:6::2"), 200U);
  // A third address within 2001:db8:5:6::/64 shares that block's budget of 2, which is spent.
  EXPECT_EQ(from("2001:db8:5:6:ffff::3"), 429U);  // a new address in the same /64
  EXPECT_EQ(from("2001:db8:5:7::1"), 200U);
  // An IPv4 source has a budget of its own.
  EXPECT_EQ(from("198.51.100.1"), 200U);
}

TEST(ServerUnderAbuse, ForwardedHeadersOnlyFromTrustedProxies) {
  const std::map<std::string, std::string> forwarded = {{"X-Forwarded-For", "198.51.100.9"}};
  const auto bearer = std::string("Bearer ") + ADMIN_TOKEN;
  {
    // Without a trusted proxy, the sign-in reply reports the socket address and ignores the
    // header.
    ServerProcess untrusted({.args = {"--admin-token", ADMIN_TOKEN}});
    Json ok;
    auto ws = signed_in(untrusted.port(), register_device(untrusted.port()), "0.7.3", &ok, forwarded);
    EXPECT_EQ(ok["ip"], "127.0.0.1") << "a header from an untrusted peer is ignored";
  }
  ServerProcess trusted({.args = {"--admin-token", ADMIN_TOKEN, "--trusted-proxy", "127.0.0.0/8"}});
  Json ok;
  auto ws = signed_in(trusted.port(), register_device(trusted.port()), "0.7.3", &ok, forwarded);
  EXPECT_EQ(ok["ip"], "198.51.100.9");
  EXPECT_EQ(http_request(trusted.port(), "GET", "/admin/rooms", {}, {{"Authorization", bearer}}).status,
            200U);
  // Even from a trusted proxy with a valid token, any of these headers turns the admin request
  // away with 404.
  for (const auto& header : {"X-Forwarded-For", "Forwarded", "X-Real-IP"}) {
    const auto value = std::string(header) == "Forwarded" ? "for=127.0.0.1" : "127.0.0.1";
    EXPECT_EQ(
        http_request(trusted.port(), "GET", "/admin/rooms", {}, {{"Authorization", bearer}, {header, value}})
            .status,
        404U)
        << "the administrator interface takes no forwarded request (" << header << ")";
  }
  // A forwarded value that is not an address gets 400.
  EXPECT_EQ(
      http_request(trusted.port(), "POST", "/register", {}, {{"X-Forwarded-For", "not-an-address"}}).status,
      400U);
}

// ---- Long downloads ----

TEST(ServerUnderAbuse, DownloadsHaveADeadlineOnProgressNotOnTheWhole) {
  TempDir releases;
  // 60 MiB of pseudo-random bytes; the fixed seed makes the content repeatable, and the byte-wise
  // comparison at the end catches any altered byte.
  constexpr std::size_t SIZE = 60U << 20;
  std::string content(SIZE, '\0');
  std::mt19937 bits(7);
  for (auto& c : content) {
    c = static_cast<char>(bits());
  }
  std::ofstream(releases.path() / "big.bin", std::ios::binary).write(content.data(), content.size());
  // The connection is cut when no data moves for 3 s.
  ServerProcess server({.args = {"--release-dir", releases.path().string(), "--dl-stall-timeout", "3"}});
  const std::string get = "GET /dl/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // A reader that stops is cut off once nothing moved for the deadline.
  {
    RawClient stalled(server.port(), "127.0.0.1", 65536);
    stalled.send_all(get);
    std::string rest;
    ASSERT_NE(stalled.read_head(rest).find(" 200 "), std::string::npos);
    // Five seconds without reading exceeds the 3 s stall deadline.
    std::this_thread::sleep_for(5s);  // the stall itself
    const auto got = stalled.drain(30s);
    ASSERT_TRUE(got);
    // The connection closed before the whole file came.
    EXPECT_LT(rest.size() + *got, SIZE);
  }

  // A slow but steady reader, 1 MB/s: a minute, well past any fixed bound, and whole.
  RawClient reader(server.port(), "127.0.0.1", 65536);
  reader.send_all(get);
  std::string body;
  const std::string head = reader.read_head(body);
  ASSERT_NE(head.find("Content-Length: " + std::to_string(SIZE)), std::string::npos) << head;
  body.reserve(SIZE);
  const auto start = Clock::now();
  while (body.size() < SIZE) {
    // At most 64 KiB and never more than what remains; 10 s without data fails the transfer.
    auto data = reader.receive(std::min<std::size_t>(64 * 1024, SIZE - body.size()), 10s);
    ASSERT_TRUE(data && !data->empty()) << "transfer ended at " << body.size() << " bytes";
    body += *data;
    // Keep to 1 MB/s.
    std::this_thread::sleep_until(start + std::chrono::microseconds(body.size() * 1000000ULL / (1U << 20)));
  }
  // Over 50 s shows that the transfer ran longer than the stall deadline many times over without
  // being cut.
  EXPECT_GT(Clock::now() - start, 50s);
  EXPECT_TRUE(body == content) << "the file arrived altered";
}

// ---- Rooms survive a restart ----

TEST(ServerRestart, RoomsSurviveAKilledServer) {
  TempDir dir;
  const std::vector<std::string> args = {"--db", (dir.path() / "server.db").string(), "--presence-interval",
                                         "0.05"};
  auto server = std::make_unique<ServerProcess>(ServerOptions{.args = args});
  auto owner = sign_in(server->port());
  auto member = sign_in(server->port());
  owner.ws->send(proto::create_room());
  const auto owner_grant = grant_from(*owner.ws);
  member.ws->send(proto::join_code(owner_grant.join_code));
  const auto member_grant = grant_from(*member.ws);

  // SIGKILL leaves the server no chance to run shutdown code, so only what it had already written
  // survives.
  ASSERT_EQ(kill(server->pid(), SIGKILL), 0);
  // 128 plus the signal number is what wait_exit reports for a killed process.
  EXPECT_EQ(server->wait_exit(), 128 + SIGKILL);
  server = std::make_unique<ServerProcess>(ServerOptions{.args = args});
  // The new server loads the saved room at start-up.
  EXPECT_TRUE(server->wait_for_output("restored 1 rooms"));

  // Both sign in again and are driven back into the same room, with the same values.
  for (auto [peer, before] : {std::pair{&owner, owner_grant}, std::pair{&member, member_grant}}) {
    peer->ws = signed_in(server->port(), peer->device);
    const auto again = grant_from(*peer->ws);
    EXPECT_EQ(again.room_id, before.room_id);
    EXPECT_EQ(again.join_code, before.join_code);
    EXPECT_EQ(again.community, before.community);
    EXPECT_EQ(again.key, before.key);
    EXPECT_EQ(again.your_ip, before.your_ip);
    auto presence = peer->ws->next_of("presence");
    ASSERT_TRUE(presence);
    // Both members are restored into the room's presence.
    EXPECT_EQ(proto::read_presence(*presence).members.size(), 2U);
  }
  // Presence resumes, and the invite code still works.
  member.ws->send(proto::rtt(21));
  EXPECT_TRUE(ping_reported(*owner.ws, 1, 21));
  auto third = sign_in(server->port());
  third.ws->send(proto::join_code(owner_grant.join_code));
  EXPECT_EQ(grant_from(*third.ws).room_id, owner_grant.room_id);
  // The third member shows up in the owner's presence.
  EXPECT_TRUE(presence_where(*owner.ws, [](const proto::PresenceFrame& p) { return p.members.size() == 3; }));
}

TEST(ServerRestart, AfterTheGracePeriodTheRoomIsClosedAndTheCodeGone) {
  TempDir dir;
  std::vector<std::string> args = {"--db", (dir.path() / "server.db").string()};
  auto server = std::make_unique<ServerProcess>(ServerOptions{.args = args});
  auto owner = sign_in(server->port());
  auto member = sign_in(server->port());
  owner.ws->send(proto::create_room());
  const auto grant = grant_from(*owner.ws);
  member.ws->send(proto::join_code(grant.join_code));
  grant_from(*member.ws);
  // A graceful stop while both members are still in the room.
  server->stop();

  // Half-second grace periods for owner and member to return after the restart.
  args.insert(args.end(), {"--owner-grace", "0.5", "--member-grace", "0.5"});
  server = std::make_unique<ServerProcess>(ServerOptions{.args = args});
  // Neither reconnects in time, so the room is closed for the owner's absence.
  EXPECT_TRUE(server->wait_for_output("closed: owner_timeout"));
  member.ws = signed_in(server->port(), member.device);
  auto closed = member.ws->next_of("room_closed");
  ASSERT_TRUE(closed) << "the member learns the room is gone";
  EXPECT_EQ(proto::read_room_closed(*closed).reason, proto::CLOSED_OWNER_TIMEOUT);
  member.ws->send(proto::join_code(grant.join_code));
  // The room's invite code no longer resolves.
  EXPECT_EQ(error_code_of(*member.ws), proto::ERR_BAD_CODE);
  // And a further restart does not bring it back.
  server->stop();
  server = std::make_unique<ServerProcess>(ServerOptions{.args = args});
  owner.ws = signed_in(server->port(), owner.device);
  owner.ws->send(proto::join_code(grant.join_code));
  EXPECT_EQ(error_code_of(*owner.ws), proto::ERR_BAD_CODE);
}

}  // namespace
}  // namespace orvane::testing
