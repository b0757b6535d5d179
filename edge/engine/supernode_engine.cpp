/*
 * Handles supernode traffic over a map from community id to a hash map of registrations keyed by
 * mac_key of each edge's MAC. on_udp decodes each datagram and dispatches it. A REGISTER first
 * passes a cookie challenge, then judge_registration and the capacity caps, before its record is
 * stored, acknowledged and possibly introduced. Sealed packets are forwarded only for a sender
 * found at its registered endpoint, and a DEREGISTER needs both that endpoint and the claim.
 * total_ and per_source_ stay consistent with the maps only through forget and count_source, and
 * tick expires silent registrations.
 */
#include "edge/engine/supernode_engine.h"

#include <algorithm>

#include "edge/engine/mgmt.h"

namespace orvane::edge {

// Writes two lowercase hex digits per byte, high nibble first, so the byte 0xa5 becomes "a5".
std::string community_hex(const CommunityId& c) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string s;
  for (auto b : c) {
    s += HEX[b >> 4];
    s += HEX[b & 15];
  }
  return s;
}

// The checks run in order: no record means Create, and the exact same endpoint means Refresh. A
// Move is allowed from the same host, for a nonzero matching claim, or when the holder has been
// silent too long. For example, a holder last heard at 1000 ms is movable at 62000 ms, since 61000
// exceeds the 60000 ms lifetime.
RegistrationVerdict judge_registration(const Registration* current, const Endpoint& from, std::uint64_t claim,
                                       std::int64_t now_ms) {
  if (!current)
    return RegistrationVerdict::Create;
  if (current->ep == from)
    return RegistrationVerdict::Refresh;
  if (current->ep.same_host(from) || (claim != 0 && claim == current->claim) ||
      now_ms - current->last_ms > REGISTRATION_LIFETIME_MS)
    return RegistrationVerdict::Move;
  return RegistrationVerdict::Refuse;
}

// Works as a token bucket. When it is full, the refill clock is moved to now, so time spent full
// is not banked. Otherwise one token comes back per whole interval, up to the burst, and the clock
// advances by whole intervals only. For example, 0 tokens, a clock at 0 and now at 12000 give back
// 2 tokens; the clock moves to 10000 and the spare 2000 ms carries over.
bool take_introduction(Registration& r, std::int64_t now_ms) {
  if (r.introductions >= INTRODUCTION_BURST) {
    r.introductions_ms = now_ms;
  } else {
    const std::int64_t back = (now_ms - r.introductions_ms) / MEMBER_LIST_INTERVAL_MS;
    if (back > 0) {
      r.introductions = static_cast<int>(std::min<std::int64_t>(INTRODUCTION_BURST, r.introductions + back));
      r.introductions_ms += back * MEMBER_LIST_INTERVAL_MS;
    }
  }
  if (r.introductions == 0)
    return false;
  --r.introductions;
  return true;
}

std::uint64_t source_key(const Endpoint& ep) {
  if (!ep.v6)
    return 0xffffffff00000000ull | ep.addr;  // an IPv6 /64 starting ffff:ffff is never a source
  // For IPv6 the key is the first 8 address bytes, high byte first, so every address in one /64
  // maps to the same key.
  std::uint64_t k = 0;
  for (int i = 0; i < 8; ++i)
    k = (k << 8) | ep.addr6[static_cast<std::size_t>(i)];
  return k;
}

namespace {

// Writes v as 8 bytes, most significant first.
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_endpoint(std::vector<std::uint8_t>& out, const Endpoint& ep) {
  // The family tag keeps IPv4 and IPv6 encodings from colliding. The IPv4 address and the port are
  // each widened to 8 bytes.
  out.push_back(ep.v6 ? 6 : 4);
  if (ep.v6)
    out.insert(out.end(), ep.addr6.begin(), ep.addr6.end());
  else
    put64(out, ep.addr);
  put64(out, ep.port);
}

}  // namespace

std::uint64_t SupernodeEngine::cookie_in_period(const Endpoint& from, const CommunityId& cid,
                                                std::int64_t period) const {
  // The leading 'c' keeps cookies apart from claims ('m') made with the same secret.
  std::vector<std::uint8_t> in{'c'};
  put64(in, static_cast<std::uint64_t>(period));
  put_endpoint(in, from);
  in.insert(in.end(), cid.begin(), cid.end());
  return keyed_tag64(secret_, in);
}

std::uint64_t SupernodeEngine::cookie_for(const Endpoint& from, const CommunityId& cid, Now now) const {
  return cookie_in_period(from, cid, now.mono_ms / COOKIE_PERIOD_MS);
}

// Zero is refused outright. The current and the previous period are both accepted, so a cookie
// made at 59000 ms (period 1) is still good at 89999 ms (period 2) but not at 90000 ms.
bool SupernodeEngine::cookie_valid(std::uint64_t cookie, const Endpoint& from, const CommunityId& cid,
                                   Now now) const {
  if (cookie == 0)
    return false;
  const std::int64_t period = now.mono_ms / COOKIE_PERIOD_MS;
  return cookie == cookie_in_period(from, cid, period) || cookie == cookie_in_period(from, cid, period - 1);
}

// The claim is deterministic in the community, MAC and edge cookie. It stays the same across
// refreshes and changes when the edge comes back with a new cookie.
std::uint64_t SupernodeEngine::claim_for(const CommunityId& cid, const Mac& mac,
                                         std::uint64_t edge_cookie) const {
  std::vector<std::uint8_t> in{'m'};
  in.insert(in.end(), cid.begin(), cid.end());
  in.insert(in.end(), mac.begin(), mac.end());
  put64(in, edge_cookie);
  return keyed_tag64(secret_, in);
}

// Entries that reach zero are erased, so per_source_ holds only sources with live registrations.
// Every +1 must be matched by exactly one later -1.
void SupernodeEngine::count_source(std::uint64_t source, int delta) {
  auto& n = per_source_[source];
  n = static_cast<std::size_t>(static_cast<long long>(n) + delta);
  if (n == 0)
    per_source_.erase(source);
}

// A community not yet present always passes the per-community cap.
bool SupernodeEngine::room_for(const CommunityId& cid, std::uint64_t source) const {
  if (total_ >= MAX_REGISTRATIONS)
    return false;
  if (auto s = per_source_.find(source); s != per_source_.end() && s->second >= MAX_PER_SOURCE_IP)
    return false;
  auto c = communities_.find(cid);
  return c == communities_.end() || c->second.size() < MAX_PER_COMMUNITY;
}

// The source is uncounted before the erase because e is invalid afterwards. Erasing an emptied
// community also invalidates cit, which tick must allow for.
void SupernodeEngine::forget(std::map<CommunityId, Community>::iterator cit, Community::iterator e) {
  count_source(source_key(e->second.ep), -1);
  cit->second.erase(e);
  --total_;
  if (cit->second.empty())
    communities_.erase(cit);
}

void SupernodeEngine::on_udp(ByteView packet, const Endpoint& from, Now now) {
  auto pkt = decode_packet(packet);
  if (!pkt) {
    ++stats_.malformed;
    return;
  }
  if (auto* r = std::get_if<Register>(&pkt->body)) {
    on_register(pkt->community, *r, from, now);
  } else if (auto* s = std::get_if<Sealed>(&pkt->body)) {
    relay(pkt->community, *s, packet, from, now);
  } else if (auto* d = std::get_if<Deregister>(&pkt->body)) {
    on_deregister(pkt->community, *d, from);
  } else {
    ++stats_.malformed;  // supernode-to-edge messages are never addressed to a supernode
  }
}

void SupernodeEngine::on_deregister(const CommunityId& cid, const Deregister& d, const Endpoint& from) {
  auto c = communities_.find(cid);
  if (c == communities_.end())
    return;
  // A Deregister for an unknown MAC, or one from another endpoint or with another claim, is
  // dropped without a reply.
  auto e = c->second.find(mac_key(d.mac));
  // Only the holder, at its registered endpoint, may take its registration away.
  if (e == c->second.end() || !(e->second.ep == from) || d.claim != e->second.claim)
    return;
  io_.log("edge " + mac_to_string(d.mac) + " left community " + community_hex(cid));
  forget(c, e);
}

void SupernodeEngine::send_info(const CommunityId& cid, const Edge& about, const Edge& to) {
  // The recipient's cookie goes with the subject's details.
  PeerInfo info{to.cookie, about.mac,     about.ip4,  about.prefix,
                about.ep,  about.session, about.desc, about.candidates};
  io_.send_udp(to.ep, encode(cid, info));
}

void SupernodeEngine::on_register(const CommunityId& cid, const Register& r, const Endpoint& from, Now now) {
  // Until the sender shows it receives at its address, it gets one reply smaller than its request
  // and nothing is stored: a forged source address buys the forger nothing.
  if (!cookie_valid(r.sn_cookie, from, cid, now)) {
    ++stats_.challenges;
    io_.send_udp(from, encode(cid, Challenge{r.cookie, cookie_for(from, cid, now)}));
    return;
  }
  auto cit = communities_.find(cid);
  Edge* current = nullptr;
  if (cit != communities_.end()) {
    if (auto e = cit->second.find(mac_key(r.mac)); e != cit->second.end())
      current = &e->second;
  }
  const RegistrationVerdict verdict = judge_registration(current, from, r.claim, now.mono_ms);
  if (verdict == RegistrationVerdict::Refuse) {
    ++stats_.refused_moves;
    return;
  }
  // Only a Create, or a Move to a different source key, is checked against the caps. A refresh, or
  // a move to another port of the same host, takes no new room.
  const bool new_host =
      verdict == RegistrationVerdict::Create || (current && source_key(current->ep) != source_key(from));
  if (new_host && !room_for(cid, source_key(from))) {
    ++stats_.over_cap;
    return;
  }
  // Creates the community and the record when absent; this point is reached only after room_for
  // allowed a new host.
  Community& c = communities_[cid];
  Edge& e = c[mac_key(r.mac)];
  // This runs before e.ep is overwritten, so the old source is the one decremented when a
  // registration moves to another host.
  if (verdict == RegistrationVerdict::Create)
    ++total_;
  else if (new_host)
    count_source(source_key(e.ep), -1);
  if (new_host)
    count_source(source_key(from), +1);
  // A new cookie is a new run of the edge: it knows nobody yet.
  const bool restarted = verdict == RegistrationVerdict::Create || e.cookie != r.cookie;
  // This is computed before the fields are overwritten below, so it compares old values against
  // the request.
  const bool changed = restarted || !(e.ep == from) || e.session != r.session || e.ip4 != r.ip4 ||
                       e.prefix != r.prefix || e.desc != r.desc || e.candidates != r.candidates;
  e.mac = r.mac;
  e.ip4 = r.ip4;
  e.prefix = r.prefix;
  e.desc = r.desc;
  e.ep = from;
  e.cookie = r.cookie;
  e.session = r.session;
  e.candidates = r.candidates;
  e.claim = claim_for(cid, r.mac, r.cookie);
  e.last_ms = now.mono_ms;
  e.last_unix = now.unix_s;
  ++stats_.registrations;
  if (changed || verbose_) {
    io_.log("edge " + mac_to_string(r.mac) + " " + ip4_to_string(r.ip4) + " registered from " +
            from.to_string() + " in community " + community_hex(cid) +
            (r.candidates.empty() ? "" : " (" + std::to_string(r.candidates.size()) + " local addresses)"));
  }
  // The acknowledgement carries the lifetime in seconds (60), a cookie for the next REGISTER, and
  // the claim.
  RegisterAck ack{r.cookie, from, static_cast<std::uint16_t>(REGISTRATION_LIFETIME_MS / 1000),
                  cookie_for(from, cid, now), e.claim};
  io_.send_udp(from, encode(cid, ack));
  // Introductions go out only when something changed or to an edge that asks, within the
  // registration's allowance: a refresh costs one acknowledgement whatever the size of the
  // community. Whatever is held back here, an edge asks for once it hears from a member it does
  // not know.
  const bool wanted = restarted || changed || (r.flags & REGISTER_WANTS_MEMBERS) != 0;
  const bool allowed = wanted && take_introduction(e, now.mono_ms);
  const bool send_members = allowed && (restarted || (r.flags & REGISTER_WANTS_MEMBERS) != 0);
  const bool tell_others = allowed && changed;
  // Members are compared by MAC, so the registering edge is skipped.
  for (const auto& [k, other] : c) {
    if (other.mac == r.mac)
      continue;
    if (send_members)
      send_info(cid, other, e);
    if (tell_others)
      send_info(cid, e, other);
  }
}

void SupernodeEngine::relay(const CommunityId& cid, const Sealed& s, ByteView packet, const Endpoint& from,
                            Now now) {
  auto cit = communities_.find(cid);
  const Edge* sender = nullptr;
  if (cit != communities_.end()) {
    auto e = cit->second.find(mac_key(s.hdr.src));
    // The sender must match both MAC and endpoint. A relayed packet also refreshes last_ms, so
    // traffic keeps a registration from expiring.
    if (e != cit->second.end() && e->second.ep == from) {
      e->second.last_ms = now.mono_ms;
      sender = &e->second;
    }
  }
  // Relaying only for registered senders keeps the supernode from being an open reflector; the
  // refusal is smaller than any sealed packet and echoes its header, so the edge can tell it is real.
  if (!sender) {
    ++stats_.unregistered_senders;
    io_.send_udp(from, encode(cid, Unregistered{s.hdr.session, s.hdr.counter}));
    return;
  }
  const Community& c = cit->second;
  if (!is_group(s.hdr.dst)) {
    auto d = c.find(mac_key(s.hdr.dst));
    if (d != c.end()) {
      // Known unicast destinations get the original bytes unchanged.
      io_.send_udp(d->second.ep, packet);
      ++stats_.relayed;
      return;
    }
  }
  // Group frames and unknown destinations go to every other member, like a switch floods.
  for (const auto& [k, other] : c) {
    if (other.mac == sender->mac)
      continue;
    io_.send_udp(other.ep, packet);
  }
  // Counted once per packet, even when the sender is the only member.
  ++stats_.fanned_out;
}

void SupernodeEngine::tick(Now now) {
  for (auto cit = communities_.begin(); cit != communities_.end();) {
    // The next iterators are taken before forget, which may erase both e and the community.
    auto next = std::next(cit);
    auto& c = cit->second;
    for (auto e = c.begin(); e != c.end();) {
      auto after = std::next(e);
      if (now.mono_ms - e->second.last_ms > REGISTRATION_LIFETIME_MS) {
        io_.log("edge " + mac_to_string(e->second.mac) + " " + ip4_to_string(e->second.ip4) +
                " expired from community " + community_hex(cit->first));
        // When the last edge goes, forget erases the community, so c must not be touched again.
        const bool last = c.size() == 1;
        forget(cit, e);
        if (last)
          break;  // the community went with it
      }
      e = after;
    }
    cit = next;
  }
}

// Returns copies, so later changes to the engine do not affect the result.
std::vector<SupernodeEngine::Edge> SupernodeEngine::edges(const CommunityId& cid) const {
  std::vector<Edge> out;
  if (auto c = communities_.find(cid); c != communities_.end()) {
    for (const auto& [k, e] : c->second)
      out.push_back(e);
  }
  return out;
}

// A parse error or an unknown command yields a single line. Known commands yield begin, rows and
// end lines. Edges are listed in community-id order (std::map), but in hash order within a
// community.
std::vector<std::string> SupernodeEngine::management(std::string_view request, Now) const {
  const MgmtParse parsed = parse_mgmt_request(request);
  if (!parsed.request)
    return {mgmt_error(parsed.tag, parsed.error)};
  const std::string& tag = parsed.request->tag;
  const std::string& cmd = parsed.request->cmd;
  std::vector<std::string> out;
  if (cmd == "edges") {
    out.push_back(mgmt_begin(tag, cmd));
    for (const auto& [cid, c] : communities_) {
      for (const auto& [k, e] : c) {
        out.push_back(mgmt_row(tag)
                          .str("community", community_hex(cid))
                          .str("ip4addr", ip4_to_string(e.ip4) + "/" + std::to_string(e.prefix))
                          .str("macaddr", mac_to_string(e.mac))
                          .str("sockaddr", e.ep.to_string())
                          .str("desc", e.desc)
                          .num("last_seen", e.last_unix)
                          .done());
      }
    }
  } else if (cmd == "packetstats") {
    out.push_back(mgmt_begin(tag, cmd));
    out.push_back(mgmt_row(tag)
                      .num("registrations", static_cast<std::int64_t>(stats_.registrations))
                      .num("relayed", static_cast<std::int64_t>(stats_.relayed))
                      .num("fanned_out", static_cast<std::int64_t>(stats_.fanned_out))
                      .num("unregistered", static_cast<std::int64_t>(stats_.unregistered_senders))
                      .num("malformed", static_cast<std::int64_t>(stats_.malformed))
                      .num("challenges", static_cast<std::int64_t>(stats_.challenges))
                      .num("refused_moves", static_cast<std::int64_t>(stats_.refused_moves))
                      .num("over_cap", static_cast<std::int64_t>(stats_.over_cap))
                      .done());
  } else {
    return {mgmt_unknown(tag, cmd)};
  }
  out.push_back(mgmt_end(tag, cmd));
  return out;
}

}  // namespace orvane::edge
