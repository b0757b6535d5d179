#include "edge/engine/edge_engine.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "edge/engine/mgmt.h"

namespace orvane::edge {

using namespace timing;

namespace {

constexpr std::size_t ETH_HEADER_LEN = 14;
constexpr std::size_t MAX_UDP_PAYLOAD = 65507;
constexpr std::size_t MAX_PLAIN = MAX_UDP_PAYLOAD - SEALED_OVERHEAD;

Mac frame_dst(ByteView f) {
  Mac m;
  std::memcpy(m.data(), f.data(), 6);
  return m;
}

Mac frame_src(ByteView f) {
  Mac m;
  std::memcpy(m.data(), f.data() + 6, 6);
  return m;
}

std::string ip_with_prefix(std::uint32_t ip, std::uint8_t prefix) {
  return ip4_to_string(ip) + "/" + std::to_string(prefix);
}

}  // namespace

struct EdgeEngine::Peer {
  Mac mac{};
  std::uint32_t ip4 = 0;
  std::uint8_t prefix = 0;
  std::string desc;
  bool authenticated = false;

  Endpoint public_ep;     // as the supernode sees it
  Endpoint candidate_ep;  // where a direct PING from it came from
  Endpoint direct_ep;     // confirmed by a direct PONG
  bool p2p = false;
  std::int64_t direct_ok_ms = 0;
  std::int64_t last_p2p_unix = 0;

  std::int64_t last_auth_ms = 0;
  std::int64_t last_info_ms = 0;
  std::int64_t last_seen_unix = 0;

  std::int64_t next_punch_ms = 0;
  int punch_attempts = 0;
  std::int64_t next_p2p_ping_ms = 0;
  std::int64_t next_relay_ping_ms = 0;

  bool has_session = false;
  std::uint64_t rx_session = 0;
  std::unique_ptr<GcmKey> rx_key;
  ReplayWindow window;
};

std::uint64_t make_session_id(std::int64_t unix_ms, std::uint16_t random_bits) {
  return (static_cast<std::uint64_t>(unix_ms) << 16) | random_bits;
}

Mac default_mac(std::string_view community, std::uint32_t ip4) {
  std::string input = "orvane-mac";
  input.push_back('\0');
  input.append(community);
  for (int i = 3; i >= 0; --i)
    input.push_back(static_cast<char>(ip4 >> (8 * i)));
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  Mac m;
  std::memcpy(m.data(), digest, 6);
  m[0] = static_cast<std::uint8_t>((m[0] & 0xfe) | 0x02);  // unicast, locally administered
  return m;
}

EdgeEngine::EdgeEngine(EdgeConfig config, EdgeIo& io, std::uint64_t session)
    : cfg_(std::move(config)),
      io_(io),
      cid_(community_id(cfg_.community)),
      community_key_(derive_community_key(cfg_.key, cfg_.community)),
      session_(session),
      tx_key_(std::make_unique<GcmKey>(derive_session_key(community_key_, cfg_.mac, session_))),
      tx_buf_(MAX_UDP_PAYLOAD + 64),
      rx_buf_(MAX_UDP_PAYLOAD + 64),
      register_cookie_(static_cast<std::uint32_t>(session ^ (session >> 32))) {
  // The key is needed only to derive the community key; keep no plaintext copy around.
  std::fill(cfg_.key.begin(), cfg_.key.end(), '\0');
  cfg_.key.clear();
}

EdgeEngine::~EdgeEngine() = default;

void EdgeEngine::set_supernode(const Endpoint& ep, Now now) {
  if (ep == supernode_)
    return;
  supernode_ = ep;
  registered_ = false;
  next_register_ms_ = now.mono_ms;
}

EdgeEngine::Peer* EdgeEngine::find_peer(const Mac& mac) {
  auto it = peers_.find(mac_key(mac));
  return it == peers_.end() ? nullptr : it->second.get();
}

EdgeEngine::Peer* EdgeEngine::peer_for(const Mac& mac, Now now) {
  const std::uint64_t k = mac_key(mac);
  if (!peers_.count(k) && peers_.size() >= MAX_PEERS)
    return nullptr;
  auto& slot = peers_[k];
  if (!slot) {
    slot = std::make_unique<Peer>();
    slot->mac = mac;
    slot->last_info_ms = now.mono_ms;
    slot->next_punch_ms = now.mono_ms;
    slot->next_relay_ping_ms = now.mono_ms;
  }
  return slot.get();
}

void EdgeEngine::send_sealed(MsgType type, const Mac& dst, ByteView plain, const Endpoint& to) {
  if (plain.size() > MAX_PLAIN || !to.valid())
    return;
  SealedHeader h{type, cfg_.mac, dst, session_, ++tx_counter_};
  encode_sealed_header(cid_, h, tx_buf_.data());
  tx_key_->seal(h.counter, ByteView(tx_buf_.data(), SEALED_HEADER_LEN), plain,
                tx_buf_.data() + SEALED_HEADER_LEN);
  io_.send_udp(to, ByteView(tx_buf_.data(), SEALED_OVERHEAD + plain.size()));
}

void EdgeEngine::send_ping(const Peer& p, const Endpoint& to, Now now) {
  Announce a{cfg_.ip4, cfg_.prefix, static_cast<std::uint64_t>(now.mono_ms), cfg_.desc};
  const auto plain = encode(a);
  send_sealed(MsgType::PING, p.mac, plain, to);
}

void EdgeEngine::send_register(Now now) {
  if (!supernode_.valid())
    return;
  Register r{cfg_.mac, cfg_.ip4, cfg_.prefix, register_cookie_, cfg_.desc};
  io_.send_udp(supernode_, encode(cid_, r));
  last_register_sent_ms_ = now.mono_ms;
  next_register_ms_ = now.mono_ms + (registered_ ? REGISTER_INTERVAL_MS : REGISTER_RETRY_MS);
}

// Tells the other machines' neighbour caches where this address lives now.
void EdgeEngine::send_gratuitous_arp() {
  std::uint8_t f[42] = {};
  std::memcpy(f, BROADCAST_MAC.data(), 6);
  std::memcpy(f + 6, cfg_.mac.data(), 6);
  f[12] = 0x08, f[13] = 0x06;  // ARP
  f[14] = 0, f[15] = 1;        // Ethernet
  f[16] = 0x08, f[17] = 0x00;  // IPv4
  f[18] = 6, f[19] = 4;
  f[20] = 0, f[21] = 1;  // request
  std::memcpy(f + 22, cfg_.mac.data(), 6);
  for (int i = 0; i < 4; ++i) {
    f[28 + i] = static_cast<std::uint8_t>(cfg_.ip4 >> (24 - 8 * i));
    f[38 + i] = f[28 + i];
  }
  send_sealed(MsgType::DATA, BROADCAST_MAC, ByteView(f, sizeof f), supernode_);
  ++stats_.tx_group;
}

void EdgeEngine::learn(const Mac& inner, const Mac& owner, Now now) {
  if (is_group(inner) || inner == cfg_.mac)
    return;
  const std::uint64_t k = mac_key(inner);
  if (!macs_.count(k) && macs_.size() >= MAX_LEARNED_MACS)
    return;
  auto& e = macs_[k];
  e.owner = owner;
  e.last_ms = now.mono_ms;
}

void EdgeEngine::drop_path(Peer& p, Now now, const char* why) {
  if (p.p2p) {
    log("peer " + mac_to_string(p.mac) + " " + ip4_to_string(p.ip4) + ": " + why + ", using the supernode");
  }
  p.p2p = false;
  p.direct_ep = {};
  p.punch_attempts = 0;
  p.next_punch_ms = now.mono_ms;
}

void EdgeEngine::on_tap_frame(ByteView frame, Now) {
  if (frame.size() < ETH_HEADER_LEN || frame.size() > MAX_PLAIN) {
    ++stats_.drop_malformed;
    return;
  }
  const Mac dst = frame_dst(frame);
  if (is_group(dst)) {
    if (dst != BROADCAST_MAC && !cfg_.accept_multicast) {
      ++stats_.drop_multicast;
      return;
    }
    if (!supernode_.valid()) {
      ++stats_.drop_no_route;
      return;
    }
    send_sealed(MsgType::DATA, dst, frame, supernode_);
    ++stats_.tx_group;
    return;
  }
  Mac hdr_dst = dst;
  Peer* p = nullptr;
  if (auto it = macs_.find(mac_key(dst)); it != macs_.end()) {
    hdr_dst = it->second.owner;
    p = find_peer(hdr_dst);
  }
  if (p && p->p2p && !cfg_.force_relay) {
    send_sealed(MsgType::DATA, hdr_dst, frame, p->direct_ep);
    ++stats_.tx_p2p;
  } else if (supernode_.valid()) {
    send_sealed(MsgType::DATA, hdr_dst, frame, supernode_);
    ++stats_.tx_super;
  } else {
    ++stats_.drop_no_route;
  }
}

void EdgeEngine::on_udp(ByteView packet, const Endpoint& from, Now now) {
  auto pkt = decode_packet(packet);
  if (!pkt || pkt->community != cid_) {
    ++stats_.drop_malformed;
    return;
  }
  if (auto* s = std::get_if<Sealed>(&pkt->body)) {
    handle_sealed(*s, from, now);
    return;
  }
  // Everything else speaks for the supernode and must come from it.
  if (!(from == supernode_)) {
    ++stats_.drop_malformed;
    return;
  }
  if (auto* ack = std::get_if<RegisterAck>(&pkt->body)) {
    if (ack->cookie != register_cookie_)
      return;
    const bool was = registered_;
    registered_ = true;
    last_ack_ms_ = now.mono_ms;
    last_ack_unix_ = now.unix_s;
    next_register_ms_ = std::max(next_register_ms_, now.mono_ms + REGISTER_INTERVAL_MS);
    if (!was || !(ack->public_ep == public_ep_)) {
      public_ep_ = ack->public_ep;
      log("registered with supernode " + supernode_.to_string() + " as " + public_ep_.to_string());
      send_gratuitous_arp();
    }
  } else if (auto* info = std::get_if<PeerInfo>(&pkt->body)) {
    if (info->mac == cfg_.mac)
      return;
    const bool known = find_peer(info->mac) != nullptr;
    Peer* slot = peer_for(info->mac, now);
    if (!slot)
      return;
    Peer& p = *slot;
    p.last_info_ms = now.mono_ms;
    if (!(p.public_ep == info->public_ep)) {
      p.public_ep = info->public_ep;
      p.punch_attempts = 0;
      p.next_punch_ms = now.mono_ms;
    }
    if (!known) {
      p.next_relay_ping_ms = now.mono_ms;
      if (cfg_.verbose)
        log("supernode introduced " + mac_to_string(p.mac));
    }
  } else if (std::holds_alternative<Unregistered>(pkt->body)) {
    if (registered_)
      log("supernode does not know this edge; registering again");
    registered_ = false;
    next_register_ms_ = std::max(now.mono_ms, last_register_sent_ms_ + REGISTER_RETRY_MS);
  }
}

void EdgeEngine::handle_sealed(const Sealed& s, const Endpoint& from, Now now) {
  const SealedHeader& h = s.hdr;
  if (h.src == cfg_.mac)
    return;
  if (h.type != MsgType::DATA && h.dst != cfg_.mac)
    return;
  Peer* p = find_peer(h.src);
  std::unique_ptr<GcmKey> fresh_key;
  GcmKey* key = nullptr;
  const bool same_session = p && p->has_session && p->rx_session == h.session;
  if (same_session) {
    if (!p->window.fresh(h.counter)) {
      ++stats_.drop_replay;
      return;
    }
    key = p->rx_key.get();
  } else {
    if (p && p->has_session && h.session < p->rx_session &&
        now.mono_ms - p->last_auth_ms < SESSION_TAKEOVER_MS) {
      ++stats_.drop_replay;
      return;
    }
    fresh_key = std::make_unique<GcmKey>(derive_session_key(community_key_, h.src, h.session));
    key = fresh_key.get();
  }
  if (!key->open(h.counter, s.aad, s.sealed, rx_buf_.data())) {
    ++stats_.drop_auth;
    return;
  }
  const ByteView plain(rx_buf_.data(), s.sealed.size() - GCM_TAG_LEN);
  if (!same_session) {
    const bool restarted = p && p->has_session;
    p = peer_for(h.src, now);
    if (!p)
      return;
    p->has_session = true;
    p->rx_session = h.session;
    p->rx_key = std::move(fresh_key);
    p->window = ReplayWindow{};
    if (restarted) {
      log("peer " + mac_to_string(p->mac) + " restarted");
      drop_path(*p, now, "peer restarted");
    }
  }
  p->window.accept(h.counter);
  p->last_auth_ms = now.mono_ms;
  p->last_seen_unix = now.unix_s;
  if (!p->authenticated) {
    p->authenticated = true;
    learn(p->mac, p->mac, now);
  }
  const bool direct = !(from == supernode_);
  if (h.type == MsgType::DATA) {
    handle_data(*p, plain, direct, now);
  } else {
    handle_announce(*p, h.type, plain, from, direct, now);
  }
}

void EdgeEngine::handle_data(Peer& p, ByteView frame, bool direct, Now now) {
  if (frame.size() < ETH_HEADER_LEN) {
    ++stats_.drop_malformed;
    return;
  }
  const Mac dst = frame_dst(frame);
  if (is_group(dst) && dst != BROADCAST_MAC && !cfg_.accept_multicast) {
    ++stats_.drop_multicast;
    return;
  }
  learn(frame_src(frame), p.mac, now);
  ++(direct ? stats_.rx_p2p : stats_.rx_super);
  io_.write_tap(frame);
}

void EdgeEngine::handle_announce(Peer& p, MsgType type, ByteView plain, const Endpoint& from, bool direct,
                                 Now now) {
  const auto a = decode_announce(plain);
  if (!a) {
    ++stats_.drop_malformed;
    return;
  }
  if (p.ip4 != a->ip4 || p.prefix != a->prefix) {
    p.ip4 = a->ip4;
    p.prefix = a->prefix;
    log("peer " + mac_to_string(p.mac) + " is " + ip_with_prefix(p.ip4, p.prefix) +
        (a->desc.empty() ? "" : " (" + a->desc + ")"));
  }
  p.desc = a->desc;
  if (!direct || cfg_.force_relay)
    return;
  if (type == MsgType::PING) {
    Announce reply{cfg_.ip4, cfg_.prefix, a->stamp, cfg_.desc};
    send_sealed(MsgType::PONG, p.mac, encode(reply), from);
    if (!p.p2p && !(p.candidate_ep == from)) {
      p.candidate_ep = from;
      p.next_punch_ms = now.mono_ms;
    }
    return;
  }
  // A PONG that came straight back proves the path works both ways.
  if (a->stamp > static_cast<std::uint64_t>(now.mono_ms))
    return;
  if (!p.p2p || !(p.direct_ep == from)) {
    log("peer " + mac_to_string(p.mac) + " " + ip4_to_string(p.ip4) + ": direct path via " +
        from.to_string());
  }
  if (!p.p2p)
    p.next_p2p_ping_ms = now.mono_ms + P2P_PING_MS;
  p.p2p = true;
  p.direct_ep = from;
  p.direct_ok_ms = now.mono_ms;
  p.last_p2p_unix = now.unix_s;
}

void EdgeEngine::tick(Now now) {
  if (supernode_.valid()) {
    if (registered_ && now.mono_ms - last_ack_ms_ > REGISTRATION_LOST_MS) {
      registered_ = false;
      log("supernode " + supernode_.to_string() + " silent; registering again");
      next_register_ms_ = now.mono_ms;
    }
    if (now.mono_ms >= next_register_ms_)
      send_register(now);
  }
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& p = *it->second;
    const std::int64_t heard = std::max(p.last_auth_ms, p.last_info_ms);
    if (now.mono_ms - heard > PEER_EXPIRY_MS) {
      if (p.authenticated)
        log("peer " + mac_to_string(p.mac) + " expired");
      std::erase_if(macs_, [&](const auto& kv) { return kv.second.owner == p.mac; });
      it = peers_.erase(it);
      continue;
    }
    if (p.p2p && now.mono_ms - p.direct_ok_ms > P2P_TIMEOUT_MS)
      drop_path(p, now, "direct path lost");
    if (!cfg_.force_relay) {
      if (p.p2p) {
        if (now.mono_ms >= p.next_p2p_ping_ms) {
          send_ping(p, p.direct_ep, now);
          p.next_p2p_ping_ms = now.mono_ms + P2P_PING_MS;
        }
      } else if (now.mono_ms >= p.next_punch_ms) {
        bool sent = false;
        for (const Endpoint& ep : {p.public_ep, p.candidate_ep}) {
          if (ep.valid() && !(ep == supernode_) && !(sent && ep == p.public_ep)) {
            send_ping(p, ep, now);
            sent = true;
          }
        }
        ++p.punch_attempts;
        p.next_punch_ms =
            now.mono_ms + (p.punch_attempts < PUNCH_FAST_ATTEMPTS ? PUNCH_FAST_MS : PUNCH_SLOW_MS);
      }
    }
    if (!p.p2p && supernode_.valid() && now.mono_ms >= p.next_relay_ping_ms) {
      send_ping(p, supernode_, now);
      p.next_relay_ping_ms = now.mono_ms + RELAY_PING_MS;
    }
    ++it;
  }
  if (now.mono_ms >= next_mac_sweep_ms_) {
    std::erase_if(macs_, [&](const auto& kv) {
      return kv.first != mac_key(kv.second.owner) && now.mono_ms - kv.second.last_ms > MAC_EXPIRY_MS;
    });
    next_mac_sweep_ms_ = now.mono_ms + 1'000;
  }
}

void EdgeEngine::shutdown(Now) {
  if (!supernode_.valid())
    return;
  io_.send_udp(supernode_, encode(cid_, Deregister{cfg_.mac}));
}

std::vector<PeerView> EdgeEngine::peers() const {
  std::vector<PeerView> out;
  for (const auto& [k, p] : peers_) {
    if (!p->authenticated)
      continue;
    PeerView v;
    v.mac = p->mac;
    v.ip4 = p->ip4;
    v.prefix = p->prefix;
    v.p2p = p->p2p;
    v.sockaddr = p->p2p ? p->direct_ep : p->public_ep;
    v.desc = p->desc;
    v.last_seen = p->last_seen_unix;
    v.last_p2p = p->last_p2p_unix;
    out.push_back(std::move(v));
  }
  std::sort(out.begin(), out.end(), [](const PeerView& a, const PeerView& b) {
    return a.ip4 != b.ip4 ? a.ip4 < b.ip4 : mac_key(a.mac) < mac_key(b.mac);
  });
  return out;
}

std::vector<std::string> EdgeEngine::management(std::string_view request, Now) const {
  const MgmtParse parsed = parse_mgmt_request(request);
  if (!parsed.request)
    return {mgmt_error(parsed.tag, parsed.error)};
  const std::string& tag = parsed.request->tag;
  const std::string& cmd = parsed.request->cmd;
  std::vector<std::string> out;
  if (cmd == "edges") {
    out.push_back(mgmt_begin(tag, cmd));
    for (const PeerView& v : peers()) {
      out.push_back(mgmt_row(tag)
                        .str("mode", v.p2p ? "p2p" : "pSp")
                        .str("ip4addr", v.ip4 ? ip_with_prefix(v.ip4, v.prefix) : "")
                        .str("macaddr", mac_to_string(v.mac))
                        .str("sockaddr", v.sockaddr.valid() ? v.sockaddr.to_string() : "")
                        .str("desc", v.desc)
                        .num("last_seen", v.last_seen)
                        .num("last_p2p", v.last_p2p)
                        .done());
    }
  } else if (cmd == "supernodes") {
    out.push_back(mgmt_begin(tag, cmd));
    out.push_back(mgmt_row(tag)
                      .str("sockaddr", supernode_.valid() ? supernode_.to_string() : "")
                      .boolean("connected", registered_)
                      .str("public", public_ep_.valid() ? public_ep_.to_string() : "")
                      .num("last_seen", last_ack_unix_)
                      .done());
  } else if (cmd == "packetstats") {
    out.push_back(mgmt_begin(tag, cmd));
    const PacketStats& s = stats_;
    out.push_back(mgmt_row(tag)
                      .str("type", "p2p")
                      .num("tx_pkt", static_cast<std::int64_t>(s.tx_p2p))
                      .num("rx_pkt", static_cast<std::int64_t>(s.rx_p2p))
                      .done());
    out.push_back(mgmt_row(tag)
                      .str("type", "super")
                      .num("tx_pkt", static_cast<std::int64_t>(s.tx_super))
                      .num("rx_pkt", static_cast<std::int64_t>(s.rx_super))
                      .done());
    out.push_back(mgmt_row(tag)
                      .str("type", "super_broadcast")
                      .num("tx_pkt", static_cast<std::int64_t>(s.tx_group))
                      .done());
    out.push_back(mgmt_row(tag)
                      .str("type", "dropped")
                      .num("auth", static_cast<std::int64_t>(s.drop_auth))
                      .num("replay", static_cast<std::int64_t>(s.drop_replay))
                      .num("multicast", static_cast<std::int64_t>(s.drop_multicast))
                      .num("malformed", static_cast<std::int64_t>(s.drop_malformed))
                      .num("no_route", static_cast<std::int64_t>(s.drop_no_route))
                      .done());
  } else {
    return {mgmt_unknown(tag, cmd)};
  }
  out.push_back(mgmt_end(tag, cmd));
  return out;
}

}  // namespace orvane::edge
