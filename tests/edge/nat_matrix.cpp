// Prints, for every pair of NAT kinds, the path two edges settle on and the time to get there;
// then two edges behind one NAT, a direct path idling behind a NAT with a 30-s mapping timeout,
// and IPv6. Needs root. Run through bench/edge/nat_matrix.sh.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/edge/nat_runner.h"

namespace {

using namespace orvane::edge::testing;

// Counted from the moment the edges start. A pair that neither goes direct nor gives up punching
// by then prints as "timeout".
constexpr int SETTLE_MS = 40'000;

// One table row. seconds comes from Settled, and traffic is whether the ping got any answer.
struct Line {
  std::string a, b, path, via;
  double seconds;
  bool traffic;
};

void print(const Line& l) {
  // The column widths match the header printed in main.
  std::printf("| %-22s | %-22s | %-9s | %8.1f | %-7s | %s\n", l.a.c_str(), l.b.c_str(), l.path.c_str(),
              l.seconds, l.traffic ? "yes" : "NO", l.via.c_str());
  // Flushed so each row shows as soon as its pair finishes, since every pair takes seconds of
  // settling.
  std::fflush(stdout);
}

std::string path_of(const Settled& s) {
  if (s.timed_out)
    return "timeout";
  // Both "p2p" gives "P2P" and both "pSp" gives "relay". A split result such as "p2p" and "pSp"
  // prints as "p2p/pSp".
  if (s.mode_a == s.mode_b)
    return s.mode_a == "p2p" ? "P2P" : "relay";
  return s.mode_a + "/" + s.mode_b;
}

// Each pair gets a fresh lab and a fresh daemon pair. The ping runs even after a timeout, so the
// traffic column is filled for every row.
Line run_pair(const Daemons& bins, const std::vector<NatConfig>& nats, const std::vector<EdgeSite>& sites,
              std::string a, std::string b, bool v6_supernode = false) {
  NetnsLab lab(nats, sites);
  PairRun run(lab, bins, 0, 1, "matrix", v6_supernode);
  run.start_supernode();
  run.start_edges();
  const Settled s = run.settle(SETTLE_MS);
  const bool traffic = run.ping();
  return {std::move(a), std::move(b), path_of(s), s.via_a, s.seconds, traffic};
}

// A kind on its own: behind a NAT of that kind, or on the public segment.
void place(NatKind k, std::vector<NatConfig>& nats, std::vector<EdgeSite>& sites) {
  if (k == NatKind::Public) {
    sites.push_back({-1});
    return;
  }
  // A site refers to its NAT by position. Placing port-restricted and then symmetric gives sites
  // {0} and {1}, while two public kinds add no NAT and two {-1} sites.
  sites.push_back({static_cast<int>(nats.size())});
  nats.push_back({k});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: nat_matrix EDGE_BIN SUPERNODE_BIN [IDLE_SECONDS]\n");
    return 2;
  }
  if (auto why = NetnsLab::unavailable()) {
    std::fprintf(stderr, "nat_matrix: %s\n", why->c_str());
    return 1;
  }
  const Daemons bins{argv[1], argv[2]};
  // atoi returns 0 for text that is not a number, so the check below refuses it just like a
  // negative value.
  const int idle_s = argc > 3 ? std::atoi(argv[3]) : 180;
  if (idle_s <= 0) {
    std::fprintf(stderr, "nat_matrix: bad idle time \"%s\"\n", argv[3]);
    return 2;
  }
  const NatKind kinds[] = {NatKind::Public, NatKind::FullCone, NatKind::AddressRestricted,
                           NatKind::PortRestricted, NatKind::Symmetric};
  std::printf("| %-22s | %-22s | %-9s | %8s | %-7s | %s\n", "edge a", "edge b", "path", "time s", "traffic",
              "a reaches b at");
  std::printf("|%s|%s|%s|%s|%s|---\n", std::string(24, '-').c_str(), std::string(24, '-').c_str(),
              std::string(11, '-').c_str(), std::string(10, '-').c_str(), std::string(9, '-').c_str());
  try {
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
      // Starting j at i covers each unordered pair once, same kind included: the 5 kinds give 15
      // rows.
      for (std::size_t j = i; j < std::size(kinds); ++j) {
        std::vector<NatConfig> nats;
        std::vector<EdgeSite> sites;
        place(kinds[i], nats, sites);
        place(kinds[j], nats, sites);
        print(run_pair(bins, nats, sites, nat_kind_name(kinds[i]), nat_kind_name(kinds[j])));
      }
    }
    for (bool hairpin : {false, true}) {
      const std::string where = std::string("one NAT, ") + (hairpin ? "hairpin" : "no hairpin");
      // Both sites are {0}, so the two edges sit behind the same NAT. The second NatConfig field
      // sets hairpin.
      print(run_pair(bins, {{NatKind::PortRestricted, hairpin}}, {{0}, {0}}, where, where));
    }
    print(run_pair(bins, {}, {{-1, true, false}, {-1, true, false}}, "IPv6 only", "IPv6 only"));
    // The final true makes edge a register with the supernode over IPv6.
    print(run_pair(bins, {}, {{-1, true}, {-1, true}}, "dual stack (sn over v6)", "dual stack", true));

    // A direct path left idle behind a NAT that forgets a mapping after 30 s.
    NetnsLab lab({{NatKind::PortRestricted, false, 30}}, {{0}, {-1}});
    PairRun run(lab, bins, 0, 1, "matrix");
    run.start_supernode();
    run.start_edges();
    const Settled s = run.settle(SETTLE_MS);
    int looks = 0, direct = 0;
    // Looks every 5 s, so the number of looks is idle_s / 5 rounded up: 180 gives 36 looks.
    for (int t = 0; t < idle_s; t += 5) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      ++looks;
      // A look counts only when both edges report p2p about each other.
      direct += run.mode(0, 1) == "p2p" && run.mode(1, 0) == "p2p";
    }
    const bool traffic = run.ping();
    // The row reports the settle outcome. The idle result follows on its own line.
    print({"port-restricted, 30 s", "public", path_of(s), s.via_a, s.seconds, traffic});
    std::printf("\nidle %d s behind the 30-s NAT: p2p at %d of %d looks (every 5 s); afterwards %s\n", idle_s,
                direct, looks, run.mode(0, 1).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nat_matrix: %s\n", e.what());
    return 1;
  }
  return 0;
}
