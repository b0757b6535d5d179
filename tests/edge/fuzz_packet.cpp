// Fuzz harness: any datagram, fed to the packet decoder and to both engines. An input whose first
// byte has the top bit set is instead sealed under the harness's key as a packet of an introduced
// peer, with the header fields taken from the input, so what happens after decryption (frames,
// MAC learning, announcements, the coalescer) is fuzzed as well:
//   byte 0: 0x80 | bits 0-1 type (DATA, PING, PONG, DATA) | 0x04 direct, not relayed
//           | 0x08 second peer | 0x10 session from the input | 0x20 tick afterwards
//   bytes 1-6 destination MAC, 7-14 counter, 15-22 session (used with 0x10), then the payload.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "edge/engine/codec.h"
#include "edge/engine/crypto.h"
#include "edge/engine/edge_engine.h"
#include "edge/engine/offload.h"
#include "edge/engine/supernode_engine.h"
#include "tests/edge/fuzz_engines.h"

namespace {

using namespace orvane::edge;

using fuzz::NullSupernodeIo;

const Endpoint SUPERNODE{0x0a000001, 7654};
const Endpoint STRANGER{0x0a000002, 4000};
const Mac PEERS[2] = {{0x02, 9, 9, 9, 9, 1}, {0x02, 9, 9, 9, 9, 2}};
const std::uint64_t PEER_SESSIONS[2] = {1000, 2000};
constexpr std::size_t SEALED_PREFIX = 23;

// Frames the edge delivers go through the coalescer, as on the device side.
class CoalescingEdgeIo : public EdgeIo {
 public:
  void send_udp(const Endpoint&, ByteView) override {}
  std::optional<SocketId> open_socket() override { return std::nullopt; }
  void close_socket(SocketId) override {}
  void send_udp_via(SocketId, const Endpoint&, ByteView) override {}
  void write_tap(ByteView frame) override {
    if (frame.size() < 14)
      std::abort();
    coalescer_.add(frame);
  }
  void log(const std::string&) override {}
  void flush() { coalescer_.flush(); }
  void feed(ByteView any) { coalescer_.add(any); }  // raw input, not from the engine

 private:
  Coalescer coalescer_{[](const VnetHdr&, ByteView f) {
    if (f.size() > 65535)
      std::abort();
  }};
};

// Re-encoding a decoded control message must give the same bytes back.
void check_round_trip(const Packet& p, ByteView in) {
  std::vector<std::uint8_t> again;
  std::visit(
      [&](const auto& m) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, Sealed>)
          again = encode(p.community, m);
      },
      p.body);
  if (std::holds_alternative<Sealed>(p.body))
    return;
  if (again.size() != in.size() || !std::equal(again.begin(), again.end(), in.begin()))
    std::abort();
}

std::uint64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = (v << 8) | p[i];
  return v;
}

struct Harness {
  CoalescingEdgeIo edge_io;
  NullSupernodeIo sn_io;
  EdgeEngine edge{fuzz::edge_config(), edge_io, 1, fuzz::EDGE_COOKIE};
  SupernodeEngine supernode{sn_io, fuzz::supernode_secret()};
  SecretKey community_key = derive_community_key(fuzz::edge_config().key, fuzz::edge_config().community);
  CommunityId cid = community_id(fuzz::edge_config().community);
  std::int64_t clock = 1;

  Harness() {
    edge.set_supernode(SUPERNODE, Now{1, 1});
    introduce();
  }
  // (Again) introduces both peers with their own sessions, as the supernode would.
  void introduce() {
    for (int i = 0; i < 2; ++i) {
      PeerInfo info{fuzz::EDGE_COOKIE,
                    PEERS[i],
                    0x64400002u + static_cast<std::uint32_t>(i),
                    16,
                    Endpoint{0x0a000010u + static_cast<std::uint32_t>(i), 5000},
                    PEER_SESSIONS[i],
                    "p"};
      edge.on_udp(encode(cid, info), SUPERNODE, Now{clock, clock / 1000});
    }
  }

  void sealed(const std::uint8_t* data, std::size_t size, Now now) {
    const std::uint8_t mode = data[0];
    static constexpr MsgType TYPES[4] = {MsgType::DATA, MsgType::PING, MsgType::PONG, MsgType::DATA};
    const int peer = (mode & 0x08) ? 1 : 0;
    SealedHeader h;
    h.type = TYPES[mode & 3];
    h.src = PEERS[peer];
    std::copy(data + 1, data + 7, h.dst.begin());
    h.counter = be64(data + 7);
    h.session = (mode & 0x10) ? be64(data + 15) : PEER_SESSIONS[peer];
    const ByteView plain(data + SEALED_PREFIX, size - SEALED_PREFIX);
    std::vector<std::uint8_t> packet(SEALED_OVERHEAD + plain.size());
    encode_sealed_header(cid, h, packet.data());
    GcmKey key(derive_session_key(community_key, h.src, h.session));
    key.seal(h.counter, ByteView(packet.data(), SEALED_HEADER_LEN), plain, packet.data() + SEALED_HEADER_LEN);
    edge.on_udp(packet,
                (mode & 0x04) ? Endpoint{0x0a000010u + static_cast<std::uint32_t>(peer), 5000} : SUPERNODE,
                now);
    edge_io.flush();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* h = new Harness;
  const Now now{++h->clock, h->clock / 1000};
  if (size >= SEALED_PREFIX && (data[0] & 0x80)) {
    h->sealed(data, size, now);
    if (data[0] & 0x20)
      h->edge.tick(now);
    if (h->clock % 256 == 0)
      h->introduce();  // peers expire under the fuzzer's clock too
    return 0;
  }
  const ByteView in(data, size);
  if (auto p = decode_packet(in))
    check_round_trip(*p, in);
  (void)decode_announce(in);
  h->edge.on_udp(in, SUPERNODE, now);
  h->edge.on_udp(in, STRANGER, now);
  h->edge.on_tap_frame(in, now);
  h->supernode.on_udp(in, STRANGER, now);
  h->edge_io.feed(in);
  if (h->clock % 8 == 0)
    h->edge_io.flush();
  if (size >= VnetHdr::SIZE) {
    static Segmenter segmenter;
    std::vector<std::uint8_t> frame(data + VnetHdr::SIZE, data + size);
    segmenter.split(VnetHdr::read(data), frame, [&](ByteView seg) {
      if (seg.size() > 65535 + 64)
        std::abort();
    });
  }
  if (h->clock % 64 == 0) {
    h->edge.tick(now);
    h->supernode.tick(now);
  }
  return 0;
}
