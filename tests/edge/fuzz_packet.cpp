// Fuzz harness: any datagram, fed to the packet decoder and to both engines.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "edge/engine/codec.h"
#include "edge/engine/edge_engine.h"
#include "edge/engine/offload.h"
#include "edge/engine/supernode_engine.h"
#include "tests/edge/fuzz_engines.h"

namespace {

using namespace orvane::edge;

using fuzz::NullEdgeIo;
using fuzz::NullSupernodeIo;

const Endpoint SUPERNODE{0x0a000001, 7654};
const Endpoint STRANGER{0x0a000002, 4000};

// Re-encoding a decoded control message must give the same bytes back.
void check_round_trip(const Packet& p, ByteView in) {
  std::vector<std::uint8_t> again;
  if (auto* m = std::get_if<Register>(&p.body))
    again = encode(p.community, *m);
  else if (auto* m = std::get_if<RegisterAck>(&p.body))
    again = encode(p.community, *m);
  else if (auto* m = std::get_if<PeerInfo>(&p.body))
    again = encode(p.community, *m);
  else if (auto* m = std::get_if<Unregistered>(&p.body))
    again = encode(p.community, *m);
  else if (auto* m = std::get_if<Deregister>(&p.body))
    again = encode(p.community, *m);
  else
    return;
  if (again.size() != in.size() || !std::equal(again.begin(), again.end(), in.begin()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static NullEdgeIo edge_io;
  static NullSupernodeIo sn_io;
  static EdgeEngine* edge = [] {
    const EdgeConfig c = fuzz::edge_config();
    auto* e = new EdgeEngine(c, edge_io, 1);
    e->set_supernode(SUPERNODE, Now{1, 1});
    return e;
  }();
  static SupernodeEngine supernode(sn_io);
  static std::int64_t clock = 1;

  const ByteView in(data, size);
  if (auto p = decode_packet(in))
    check_round_trip(*p, in);
  (void)decode_announce(in);
  const Now now{++clock, clock / 1000};
  edge->on_udp(in, SUPERNODE, now);
  edge->on_udp(in, STRANGER, now);
  edge->on_tap_frame(in, now);
  supernode.on_udp(in, STRANGER, now);
  // Frames from peers go through the coalescer; frames from the device through the segmenter.
  static Coalescer coalescer([](const VnetHdr&, ByteView f) {
    if (f.size() > 65535)
      std::abort();
  });
  coalescer.add(in);
  if (clock % 8 == 0)
    coalescer.flush();
  if (size >= VnetHdr::SIZE) {
    static Segmenter segmenter;
    std::vector<std::uint8_t> frame(data + VnetHdr::SIZE, data + size);
    segmenter.split(VnetHdr::read(data), frame, [&](ByteView seg) {
      if (seg.size() > 65535 + 64)
        std::abort();
    });
  }
  if (clock % 64 == 0) {
    edge->tick(now);
    supernode.tick(now);
  }
  return 0;
}
