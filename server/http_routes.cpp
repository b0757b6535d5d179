/*
 * Answers plain HTTP requests. handle wraps route so that any StoreError becomes a 503. route
 * picks a handler by path: registration, release downloads, invite pages or the administrator
 * interface; anything else gets an error reply. Registrations are rate-limited by the source_key
 * of the client. Admin paths require loopback, a configured token and a matching bearer token,
 * then read or change state through Hub and DeviceStore. ordered_json keeps members in insertion
 * order.
 */
#include "server/http_routes.h"

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "server/address.h"
#include "server/invite_page.h"
#include "server/release_files.h"
#include "server/secrets.h"

namespace orvane::server {

namespace {

using Json = nlohmann::ordered_json;

// The empty last member leaves Reply::file unset, so the body string is what is sent.
Reply json_reply(unsigned status, const Json& body) {
  return {status, "application/json", body.dump(), {}};
}

Reply failure(unsigned status, const std::string& message) {
  Json body;
  body["error"] = message;
  return json_reply(status, body);
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Reads a string member of a JSON body; "" when the body or the member is unusable.
std::string body_member(const std::string& body, const char* key) {
  // Parsed with exceptions off: invalid JSON yields a discarded value, which is no object, so the
  // result is "".
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) {
    return {};
  }
  const auto it = parsed.find(key);
  return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

HttpRoutes::HttpRoutes(const RouteSettings& settings, DeviceStore& store, Hub& hub, Log log)
    : release_dir_(settings.release_dir),
      admin_token_hash_(settings.admin_token.empty() ? std::string{} : sha256_hex(settings.admin_token)),
      store_(store),
      hub_(hub),
      log_(std::move(log)),
      registrations_(settings.register_limit, settings.register_window) {}

Reply HttpRoutes::handle(const Request& request, Clock::time_point now) {
  try {
    return route(request, now);
  } catch (const StoreError&) {
    // Logged by the database; only this request fails.
    return failure(503, "database unavailable");
  }
}

Reply HttpRoutes::route(const Request& request, Clock::time_point now) {
  // The query is ignored for routing: "/register?x=1" routes as "/register".
  const std::string path = request.target.substr(0, request.target.find('?'));
  const bool get = request.method == "GET";
  if (path == "/register") {
    return request.method == "POST" ? register_device(request, now) : failure(405, "method not allowed");
  }
  if (starts_with(path, "/dl/")) {
    return get ? release_file(path.substr(4)) : failure(405, "method not allowed");
  }
  if (starts_with(path, "/j/")) {
    // A non-GET request to an invite path is answered 404, not 405.
    auto page = get ? invite_page(path.substr(3)) : std::nullopt;
    if (!page) {
      return failure(404, "not found");
    }
    return {200, "text/html; charset=utf-8", *page, {}};
  }
  if (starts_with(path, "/admin/")) {
    // Every method reaches admin, which does its own method checks after the token check.
    return admin(request, path.substr(7), now);
  }
  if (path == "/ws") {
    return failure(426, "WebSocket upgrade required");
  }
  return failure(404, "not found");
}

Reply HttpRoutes::register_device(const Request& request, Clock::time_point now) {
  // The key is the source_key of the client resolved into remote_ip, so every address of one IPv6
  // /64 draws on one budget.
  if (!registrations_.allow(source_key(request.remote_ip), now)) {
    log_("registration refused for " + request.remote_ip + ": rate limit");
    return failure(429, "too many registrations");
  }
  const auto registration = store_.register_device();
  log_("device " + registration.uid + " registered from " + request.remote_ip);
  Json body;
  body["uid"] = registration.uid;
  body["device_token"] = registration.device_token;
  return json_reply(200, body);
}

Reply HttpRoutes::release_file(const std::string& name) {
  const auto file = resolve_release_file(release_dir_, name);
  if (!file) {
    return failure(404, "not found");
  }
  return {200, release_content_type(*file), {}, *file};
}

Reply HttpRoutes::admin(const Request& request, const std::string& path, Clock::time_point now) {
  // Checked before the token, so a caller who is not on loopback never learns whether a token
  // would pass.
  if (admin_token_hash_.empty() || !request.from_loopback) {
    return failure(404, "not found");  // the interface does not exist from outside
  }
  const std::string bearer = "Bearer ";
  const std::string presented = starts_with(request.authorization, bearer)
                                    ? request.authorization.substr(bearer.size())
                                    : std::string{};
  // Both sides are SHA-256 digests, so same_secret compares two digests and never the raw
  // presented token.
  if (presented.empty() || !same_secret(sha256_hex(presented), admin_token_hash_)) {
    log_("administrator request refused: bad token");
    return failure(401, "unauthorized");
  }
  if (path == "rooms" && request.method == "GET") {
    Json rooms = Json::array();
    for (const auto& view : hub_.rooms().rooms()) {
      Json room;
      room["room_id"] = view.room_id;
      room["join_code"] = view.join_code;
      room["owner_uid"] = view.owner_uid;
      Json members = Json::array();
      for (const auto& m : view.members) {
        Json member;
        member["uid"] = m.uid;
        member["ip"] = m.ip;
        // ping appears only when the member has one; it is never sent as null.
        if (m.ping) {
          member["ping"] = *m.ping;
        }
        member["connected"] = m.connected;
        members.push_back(std::move(member));
      }
      room["members"] = std::move(members);
      rooms.push_back(std::move(room));
    }
    Json body;
    body["rooms"] = std::move(rooms);
    body["connections"] = hub_.connection_count();
    return json_reply(200, body);
  }
  // Any other GET, and every path other than these three, is answered 404.
  if (request.method != "POST") {
    return failure(404, "not found");
  }
  if (path == "close_room") {
    const std::string room = body_member(request.body, "room");
    // A missing or non-string "room" member is answered the same as an unknown room.
    if (room.empty() || !hub_.close_room(room, now)) {
      return failure(404, "no such room");
    }
    log_("administrator closed room " + room);
    return json_reply(200, Json{{"closed", room}});
  }
  if (path == "ban" || path == "unban") {
    const std::string uid = body_member(request.body, "uid");
    // A ban goes through Hub, which also closes the device's session and removes it from rooms. An
    // unban only clears the flag in the store. Hub::ban logs the ban itself, so only the unban is
    // logged here.
    const bool done = !uid.empty() && (path == "ban" ? hub_.ban(uid, now) : store_.unban(uid));
    if (!done) {
      return failure(404, "no such device");
    }
    if (path == "unban") {
      log_("device " + uid + " unbanned");
    }
    return json_reply(200, Json{{path == "ban" ? "banned" : "unbanned", uid}});
  }
  return failure(404, "not found");
}

}  // namespace orvane::server
