/*
 * Turns command-line arguments and environment variables into a ServerConfig through one table of
 * options, each pairing a flag name and usage text with a validating setter. parse_config first
 * collects the command-line values per flag, then walks the table in order, taking each flag's
 * command-line values or else its environment variable. It runs the setter on each value and stops
 * at the first one refused. usage and env_name read the same table.
 */
#include "server/server_config.h"

#include <charconv>
#include <cmath>
#include <map>
#include <sstream>

#include "common/version.h"

namespace orvane::server {

namespace {

// One row of the table; when `apply` returns false, parse_config stops with an error naming the
// flag.
struct Option {
  const char* name;
  const char* value;  // placeholder shown in the usage text
  const char* help;
  std::function<bool(ServerConfig&, const std::string&)> apply;  // false: bad value
  bool repeatable = false;  // may be given many times; the environment lists values with commas
};

// Accepts only a whole decimal number spanning the entire text and lying in [min, max]. "12x"
// stops from_chars early and is refused, as are empty text, a leading '+' or space, and values out
// of range of T. `out` is left untouched on failure.
template <typename T>
bool whole(const std::string& text, T& out, T min, T max) {
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value < min || value > max) {
    return false;
  }
  out = value;
  return true;
}

// Reads a positive number of seconds, fractions allowed: "0.25" becomes 250 ms. Trailing text such
// as "5s", zero, negatives, infinities, NaN and anything above 1e7 are refused, and stod's
// exceptions for unreadable or out-of-range text also become false.
bool seconds(const std::string& text, Clock::duration& out) {
  double value = 0;
  try {
    std::size_t used = 0;
    value = std::stod(text, &used);
    if (used != text.size()) {
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  if (!std::isfinite(value) || value <= 0 || value > 1e7) {
    return false;
  }
  out = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
  return true;
}

// Counts must lie between 1 and 100,000,000, so zero is never accepted.
bool count(const std::string& text, std::size_t& out) {
  return whole<std::size_t>(text, out, 1, 100000000);
}

bool text_value(const std::string& text, std::string& out) {
  out = text;
  return true;
}

const std::vector<Option>& options() {
  // Built once on first use; its order is both the order of the usage text and the order in which
  // values are applied. Setters that check first chain the checks and the store with &&, so the
  // field is written only after every check passed.
  static const std::vector<Option> table = {
      {"listen", "ADDR", "address to listen on (default 0.0.0.0)",
       [](ServerConfig& c, const std::string& v) { return !v.empty() && text_value(v, c.listen); }},
      {"port", "N", "TCP port, 0 for any free one (default 8787)",
       [](ServerConfig& c, const std::string& v) { return whole<std::uint16_t>(v, c.port, 0, 65535); }},
      {"cert", "FILE", "TLS certificate chain (PEM); with --key the server speaks https/wss",
       [](ServerConfig& c, const std::string& v) { return text_value(v, c.cert_file); }},
      {"key", "FILE", "TLS private key (PEM)",
       [](ServerConfig& c, const std::string& v) { return text_value(v, c.key_file); }},
      {"db", "PATH", "SQLite database, \":memory:\" for none (default orvane-server.db)",
       [](ServerConfig& c, const std::string& v) { return !v.empty() && text_value(v, c.db); }},
      {"supernode", "HOST:PORT", "supernode handed out in every grant (required)",
       [](ServerConfig& c, const std::string& v) {
         const auto colon = v.rfind(':');
         std::uint16_t port = 0;
         return colon != std::string::npos && colon > 0 &&
                whole<std::uint16_t>(v.substr(colon + 1), port, 1, 65535) &&
                v.find_first_of(" \t\r\n") == std::string::npos && text_value(v, c.rooms.supernode);
       }},
      {"release-dir", "DIR", "directory served under /dl/ (default: none)",
       [](ServerConfig& c, const std::string& v) {
         // Any text is taken, an empty one included.
         c.routes.release_dir = v;
         return true;
       }},
      {"room-size", "N", "members per room (default 8)",
       [](ServerConfig& c, const std::string& v) { return count(v, c.rooms.room_size); }},
      {"max-rooms", "N", "live rooms before \"server_busy\" (default 10000)",
       [](ServerConfig& c, const std::string& v) { return count(v, c.rooms.max_rooms); }},
      {"ip-pool", "CIDR", "overlay addresses handed out, inside 100.64.0.0/16 (default 100.64.0.0/16)",
       [](ServerConfig& c, const std::string& v) {
         // The pool is stored only when parse_ip_pool returns one; otherwise the default stays and
         // false aborts parsing.
         auto pool = parse_ip_pool(v);
         if (pool) {
           c.rooms.pool = *pool;
         }
         return pool.has_value();
       }},
      {"register-limit", "N", "registrations per IPv4 address or IPv6 /64 and window (default 20)",
       [](ServerConfig& c, const std::string& v) { return count(v, c.routes.register_limit); }},
      {"register-window", "SEC", "registration window (default 3600)",
       [](ServerConfig& c, const std::string& v) { return seconds(v, c.routes.register_window); }},
      {"join-limit", "N", "creates and joins per device and window (default 20)",
       [](ServerConfig& c, const std::string& v) { return count(v, c.hub.join_limit); }},
      {"join-window", "SEC", "join window (default 60)",
       [](ServerConfig& c, const std::string& v) { return seconds(v, c.hub.join_window); }},
      {"frame-limit", "N", "frames per connection and window before close 4429 (default 60)",
       [](ServerConfig& c, const std::string& v) { return count(v, c.hub.frame_limit); }},
      {"frame-window", "SEC", "frame window (default 10)",
       [](ServerConfig& c, const std::string& v) { return seconds(v, c.hub.frame_window); }},
      {"max-frame-bytes", "N", "largest accepted WebSocket message (default 4096)",
       [](ServerConfig& c, const std::string& v) {
         return whole<std::size_t>(v, c.max_frame_bytes, 256, 1 << 20);
       }},
      {"max-connections", "N", "open connections before new ones are turned away (default 20000)",
       [](ServerConfig& c, const std::string& v) { return count(v, c.max_connections); }},
      {"max-connections-per-address", "N",
       "open connections per IPv4 address or IPv6 /64; trusted proxies are exempt (default 64)",
       [](ServerConfig& c, const std::string& v) { return count(v, c.max_connections_per_source); }},
      {"header-timeout", "SEC",
       "time for the TLS handshake, each request and the WebSocket handshake (default 5)",
       [](ServerConfig& c, const std::string& v) { return seconds(v, c.header_timeout); }},
      {"send-queue-bytes", "N",
       "unsent bytes a WebSocket may pile up before it is closed with 1008 (default 262144)",
       [](ServerConfig& c, const std::string& v) {
         return whole<std::size_t>(v, c.send_queue_bytes, 4096, std::size_t{1} << 30);
       }},
      {"dl-stall-timeout", "SEC", "a response that sends nothing for this long is cut off (default 30)",
       [](ServerConfig& c, const std::string& v) { return seconds(v, c.dl_stall_timeout); }},
      {"trusted-proxy", "CIDR",
       "a proxy whose X-Forwarded-For names the client; repeatable, comma-separated in the environment "
       "(default: none)",
       [](ServerConfig& c, const std::string& v) {
         // Each accepted value is appended, so repeated flags or comma-separated environment
         // entries add up rather than replace one another.
         auto cidr = Cidr::parse(v);
         if (cidr) {
           c.trusted_proxies.push_back(*cidr);
         }
         return cidr.has_value();
       },
       true},
      {"db-busy-timeout", "SEC", "how long a database operation waits for a lock (default 0.25)",
       [](ServerConfig& c, const std::string& v) { return seconds(v, c.db_busy_timeout); }},
      {"bad-join-limit", "N", "joins by a code that leads nowhere, per device and window (default 10)",
       [](ServerConfig& c, const std::string& v) { return count(v, c.hub.bad_join_limit); }},
      {"bad-join-address-limit", "N",
       "joins by a code that leads nowhere, per IPv4 address or IPv6 /64 and window (default 30)",
       [](ServerConfig& c, const std::string& v) { return count(v, c.hub.bad_join_source_limit); }},
      {"bad-join-window", "SEC", "window of the two limits above (default 600)",
       [](ServerConfig& c, const std::string& v) { return seconds(v, c.hub.bad_join_window); }},
      {"auth-timeout", "SEC", "time allowed for the \"auth\" frame (default 10)",
       [](ServerConfig& c, const std::string& v) { return seconds(v, c.auth_timeout); }},
      {"min-version", "X.Y.Z", "oldest client version that may create or join (default: any)",
       [](ServerConfig& c, const std::string& v) {
         // An empty value is accepted and stored as is; any other text must be accepted by
         // parse_strict_version first.
         return (v.empty() || parse_strict_version(v).has_value()) && text_value(v, c.hub.min_version);
       }},
      {"member-grace", "SEC", "how long a disconnected member keeps its place (default 60)",
       [](ServerConfig& c, const std::string& v) { return seconds(v, c.rooms.member_grace); }},
      {"owner-grace", "SEC", "how long a room waits for its disconnected owner (default 120)",
       [](ServerConfig& c, const std::string& v) { return seconds(v, c.rooms.owner_grace); }},
      {"presence-interval", "SEC", "shortest gap between presence frames sent for ping changes (default 2)",
       [](ServerConfig& c, const std::string& v) { return seconds(v, c.rooms.presence_interval); }},
      {"admin-token", "TOKEN", "enables /admin/ on loopback for this bearer token (prefer the environment)",
       [](ServerConfig& c, const std::string& v) { return text_value(v, c.routes.admin_token); }},
  };
  return table;
}

// Linear search by exact name; nullptr for a flag the table does not hold.
const Option* find_option(const std::string& name) {
  for (const auto& option : options()) {
    if (name == option.name) {
      return &option;
    }
  }
  return nullptr;
}

// Splits on every comma and keeps empty pieces: "a,,b" gives {"a", "", "b"} and an empty string
// gives one empty value, each then passed to the option's setter.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> values;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    // With no comma left, comma - start is huge and substr stops at the text's end, so the last
    // piece is the rest.
    values.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) {
      return values;
    }
    start = comma + 1;
  }
}

}  // namespace

// Only ASCII lower-case letters are raised and '-' becomes '_'; other characters are copied
// unchanged.
std::string env_name(const std::string& flag) {
  std::string name = "ORVANE_SERVER_";
  for (char c : flag) {
    name.push_back(c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  }
  return name;
}

std::string usage() {
  std::ostringstream out;
  out << "Usage: orvane-server [options]\n"
         "Control-plane server: registration, WebSocket rooms, release files, invite pages.\n\n";
  for (const auto& option : options()) {
    std::string left = std::string("  --") + option.name + " " + option.value;
    // Pads the flag column to 32 characters but always leaves one space: "
    // --max-connections-per-address N" is 33 long and becomes 34.
    left.resize(std::max<std::size_t>(left.size() + 1, 32), ' ');
    out << left << option.help << "\n" << std::string(32, ' ') << "env " << env_name(option.name) << "\n";
  }
  out << "  --help                        this text\n";
  return out.str();
}

ConfigResult parse_config(const std::vector<std::string>& args, const EnvLookup& env) {
  std::map<std::string, std::vector<std::string>> given;
  // This pass only collects raw text per flag, so bad values are reported later, in table order
  // rather than argument order.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help returns at once, ignoring later arguments, but only if no earlier argument already
    // failed.
    if (arg == "--help" || arg == "-h") {
      return {std::nullopt, true, {}};
    }
    if (arg.rfind("--", 0) != 0) {
      return {std::nullopt, false, "unexpected argument: " + arg};
    }
    std::string name = arg.substr(2);
    std::string value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      // Without '=', the next argument is the value even if it starts with "--". "--port --db"
      // gives port the value "--db", which its setter then refuses.
      value = args[++i];
    } else {
      return {std::nullopt, false, "missing value for --" + name};
    }
    const Option* option = find_option(name);
    if (option == nullptr) {
      return {std::nullopt, false, "unknown option --" + name};
    }
    auto& values = given[name];
    if (!option->repeatable) {
      values.clear();  // the last one wins
    }
    values.push_back(value);
  }
  ServerConfig config;
  for (const auto& option : options()) {
    std::vector<std::string> values;
    // Command-line values hide the environment variable completely, even for a repeatable option;
    // with neither, the ServerConfig default stays.
    if (auto it = given.find(option.name); it != given.end()) {
      values = it->second;
    } else if (auto from_env = env(env_name(option.name))) {
      values = option.repeatable ? split_list(*from_env) : std::vector<std::string>{*from_env};
    }
    for (const auto& value : values) {
      if (!option.apply(config, value)) {
        return {std::nullopt, false, std::string("bad value for --") + option.name};
      }
    }
  }
  // Checked only after all options were applied, since supernode has no default and cert and key
  // may come from different sources.
  if (config.rooms.supernode.empty()) {
    return {std::nullopt, false, "--supernode HOST:PORT is required"};
  }
  if (config.cert_file.empty() != config.key_file.empty()) {
    return {std::nullopt, false, "--cert and --key go together"};
  }
  return {config, false, {}};
}

}  // namespace orvane::server
