#include "edge/engine/supernode_engine.h"

#include "edge/engine/mgmt.h"

namespace orvane::edge {

std::string community_hex(const CommunityId& c) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string s;
  for (auto b : c) {
    s += HEX[b >> 4];
    s += HEX[b & 15];
  }
  return s;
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
    auto c = communities_.find(pkt->community);
    if (c == communities_.end())
      return;
    auto e = c->second.find(mac_key(d->mac));
    // Only the registered endpoint may take its own registration away.
    if (e == c->second.end() || !(e->second.ep == from))
      return;
    io_.log("edge " + mac_to_string(d->mac) + " left community " + community_hex(pkt->community));
    c->second.erase(e);
    --total_;
    if (c->second.empty())
      communities_.erase(c);
  } else {
    ++stats_.malformed;  // supernode-to-edge messages are never addressed to a supernode
  }
}

void SupernodeEngine::send_info(const CommunityId& cid, const Edge& about, const Endpoint& to) {
  PeerInfo info{about.mac, about.ip4, about.prefix, about.ep, about.desc};
  io_.send_udp(to, encode(cid, info));
}

void SupernodeEngine::on_register(const CommunityId& cid, const Register& r, const Endpoint& from, Now now) {
  auto cit = communities_.find(cid);
  const bool known = cit != communities_.end() && cit->second.count(mac_key(r.mac));
  if (!known && total_ >= MAX_REGISTRATIONS)
    return;
  Community& c = communities_[cid];
  Edge& e = c[mac_key(r.mac)];
  const bool changed =
      !known || !(e.ep == from) || e.ip4 != r.ip4 || e.prefix != r.prefix || e.desc != r.desc;
  if (!known)
    ++total_;
  e.mac = r.mac;
  e.ip4 = r.ip4;
  e.prefix = r.prefix;
  e.desc = r.desc;
  e.ep = from;
  e.last_ms = now.mono_ms;
  e.last_unix = now.unix_s;
  ++stats_.registrations;
  if (changed || verbose_) {
    io_.log("edge " + mac_to_string(r.mac) + " " + ip4_to_string(r.ip4) + " registered from " +
            from.to_string() + " in community " + community_hex(cid));
  }
  RegisterAck ack{r.cookie, from, static_cast<std::uint16_t>(REGISTRATION_LIFETIME_MS / 1000)};
  io_.send_udp(from, encode(cid, ack));
  // Introduce the members to each other, so both sides start punching at once.
  for (const auto& [k, other] : c) {
    if (other.mac == r.mac)
      continue;
    send_info(cid, other, from);
    if (changed)
      send_info(cid, e, other.ep);
  }
}

void SupernodeEngine::relay(const CommunityId& cid, const Sealed& s, ByteView packet, const Endpoint& from,
                            Now now) {
  auto cit = communities_.find(cid);
  const Edge* sender = nullptr;
  if (cit != communities_.end()) {
    auto e = cit->second.find(mac_key(s.hdr.src));
    if (e != cit->second.end() && e->second.ep == from) {
      e->second.last_ms = now.mono_ms;
      sender = &e->second;
    }
  }
  // Relaying only for registered senders keeps the supernode from being an open reflector.
  if (!sender) {
    ++stats_.unregistered_senders;
    io_.send_udp(from, encode(cid, Unregistered{}));
    return;
  }
  const Community& c = cit->second;
  if (!is_group(s.hdr.dst)) {
    auto d = c.find(mac_key(s.hdr.dst));
    if (d != c.end()) {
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
  ++stats_.fanned_out;
}

void SupernodeEngine::tick(Now now) {
  for (auto cit = communities_.begin(); cit != communities_.end();) {
    auto& c = cit->second;
    for (auto e = c.begin(); e != c.end();) {
      if (now.mono_ms - e->second.last_ms > REGISTRATION_LIFETIME_MS) {
        io_.log("edge " + mac_to_string(e->second.mac) + " " + ip4_to_string(e->second.ip4) +
                " expired from community " + community_hex(cit->first));
        e = c.erase(e);
        --total_;
      } else {
        ++e;
      }
    }
    cit = c.empty() ? communities_.erase(cit) : std::next(cit);
  }
}

std::vector<SupernodeEngine::Edge> SupernodeEngine::edges(const CommunityId& cid) const {
  std::vector<Edge> out;
  if (auto c = communities_.find(cid); c != communities_.end()) {
    for (const auto& [k, e] : c->second)
      out.push_back(e);
  }
  return out;
}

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
                      .done());
  } else {
    return {mgmt_unknown(tag, cmd)};
  }
  out.push_back(mgmt_end(tag, cmd));
  return out;
}

}  // namespace orvane::edge
