/*
 * Parses the `edge` and `supernode` command lines into option structs. It stops at the first bad
 * argument with a one-line UsageError, or with HelpRequested for a bare help flag. ArgCursor walks
 * the argument list once, and each option that takes a value pulls it from the rest of its own
 * argument or from the next one. Shared validators check ports, HOST:PORT and interface names. The
 * edge parser checks required options only after the whole line is read, so their order on the
 * line does not matter.
 */
#include "edge/engine/options.h"

#include <charconv>

namespace orvane::edge {
namespace {

// from_chars must consume every character, so "", "80x", "+80" and "-1" (v is unsigned) all fail,
// and so does anything above 65535. For example, "65536" parses but fails the range test, and "0"
// passes only with allow_zero.
std::optional<std::uint16_t> parse_port(const std::string& s, bool allow_zero) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v > 65535 || (v == 0 && !allow_zero))
    return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// "HOST:PORT" or "[IPv6]:PORT"; the host comes back without brackets.
std::variant<std::pair<std::string, std::uint16_t>, UsageError> split_host_port(const std::string& v) {
  std::string host, port_text;
  // The bracketed form needs ':' right after ']'. For "[::1]:7654", close is 4, host is "::1" and
  // port_text is "7654"; for "[::1]:" the empty port_text fails later in parse_port.
  if (!v.empty() && v[0] == '[') {
    const auto close = v.find(']');
    if (close == std::string::npos || close + 1 >= v.size() || v[close + 1] != ':')
      return UsageError{"supernode must be HOST:PORT or [IPv6]:PORT"};
    host = v.substr(1, close - 1);
    if (!parse_ip6(host))
      return UsageError{"bad IPv6 address in -l"};
    port_text = v.substr(close + 2);
  } else {
    // The last colon splits host from port, so an unbracketed IPv6 such as "fe80::1:7654" yields
    // host "fe80::1", which the next check rejects. A leading colon (empty host) is refused, and
    // other hosts are not checked here.
    const auto colon = v.rfind(':');
    if (colon == std::string::npos || colon == 0)
      return UsageError{"supernode must be HOST:PORT or [IPv6]:PORT"};
    host = v.substr(0, colon);
    if (host.find(':') != std::string::npos)
      return UsageError{"an IPv6 supernode address goes in brackets: [IPv6]:PORT"};
    port_text = v.substr(colon + 1);
  }
  const auto port = parse_port(port_text, false);
  if (!port)
    return UsageError{"bad supernode port"};
  return std::pair{host, *port};
}

// Allows at most 15 characters and rejects "." and "..". Every byte must be printable ASCII other
// than space, '/' and ':'. Where char is signed, bytes of 128 and above are negative and fail the
// `<= ' '` test, so non-ASCII names are refused either way.
bool valid_iface(const std::string& s) {
  if (s.empty() || s.size() > 15 || s == "." || s == "..")
    return false;
  for (char c : s) {
    if (c <= ' ' || c == '/' || c == ':' || c >= 127)
      return false;
  }
  return true;
}

// Options that take a value accept it attached ("-A3") or as the next argument ("-A 3").
class ArgCursor {
 public:
  explicit ArgCursor(const std::vector<std::string>& a) : args_(a) {}
  bool done() const { return i_ >= args_.size(); }
  // No bounds check: call only when done() is false.
  const std::string& next() { return args_[i_++]; }
  // A value attached to the option ("-A3") is returned without moving the cursor. Otherwise the
  // next argument is taken whatever it is, so "-c -v" sets the community to "-v".
  std::optional<std::string> value(const std::string& opt) {
    if (opt.size() > 2)
      return opt.substr(2);
    if (done())
      return std::nullopt;
    return next();
  }

 private:
  // Only a reference is held: the vector must outlive the cursor.
  const std::vector<std::string>& args_;
  std::size_t i_ = 0;
};

}  // namespace

std::variant<EdgeOptions, UsageError, HelpRequested> parse_edge_args(
    const std::vector<std::string>& args, const std::optional<std::string>& env_key) {
  EdgeOptions o;
  bool have_ip = false;
  bool have_key = false;
  ArgCursor cur(args);
  while (!cur.done()) {
    // Copied, not referenced, because need() may advance the cursor while opt is still in use.
    const std::string opt = cur.next();
    if (opt.size() < 2 || opt[0] != '-')
      return UsageError{"unexpected argument \"" + opt + "\""};
    const char letter = opt[1];
    // Flag options match only when exactly two characters long; "-hx" or "-v1" breaks out of the
    // switch and ends as an unknown option.
    const bool bare = opt.size() == 2;
    auto need = [&](const char* what) -> std::variant<std::string, UsageError> {
      auto v = cur.value(opt);
      if (!v)
        return UsageError{std::string("option -") + letter + " needs " + what};
      return *v;
    };
    switch (letter) {
      case 'h':
        if (!bare)
          break;
        return HelpRequested{};
      case 'E':
      case 'f':
      // -f is accepted and has no effect.
      case 'v':
        if (!bare)
          break;
        if (letter == 'E')
          o.accept_multicast = true;
        if (letter == 'v')
          o.verbose = true;
        continue;
      case 'c':
      case 'k':
      case 'A':
      case 'a':
      case 'l':
      case 'd':
      case 'x':
      case 't':
      case 'p':
      case 'I':
      case 'S':
      case 'm': {
        // A missing value (the option was the last argument) turns into "needs a value" here.
        auto got = need("a value");
        if (auto* e = std::get_if<UsageError>(&got))
          return *e;
        const std::string v = std::get<std::string>(got);
        switch (letter) {
          case 'c':
            if (v.empty() || v.size() > MAX_COMMUNITY_LEN)
              return UsageError{"community name must have 1 to 64 characters"};
            o.community = v;
            break;
          case 'k':
            if (v.empty())
              return UsageError{"the key must not be empty"};
            o.key = v;
            have_key = true;
            break;
          case 'A':
            if (v != "3")
              return UsageError{"only the AES cipher (-A3) is supported"};
            break;
          case 'a': {
            // A "static:" prefix is stripped, and a bare address is accepted too. Any other text
            // with a colon is refused as a non-static mode.
            std::string addr = v;
            if (addr.rfind("static:", 0) == 0)
              addr = addr.substr(7);
            else if (addr.find(':') != std::string::npos)
              return UsageError{"only static addresses (-a static:IP[/PREFIX]) are supported"};
            const auto slash = addr.find('/');
            if (slash != std::string::npos) {
              unsigned p = 0;
              const std::string ps = addr.substr(slash + 1);
              auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), p);
              if (ec != std::errc{} || end != ps.data() + ps.size() || p < 1 || p > 30)
                return UsageError{"bad prefix length in -a (1..30)"};
              o.prefix = static_cast<std::uint8_t>(p);
              addr = addr.substr(0, slash);
            }
            const auto ip = parse_ip4(addr);
            if (!ip)
              return UsageError{"bad IPv4 address in -a"};
            o.ip4 = *ip;
            have_ip = true;
            break;
          }
          case 'l': {
            auto hp = split_host_port(v);
            if (auto* e = std::get_if<UsageError>(&hp))
              return *e;
            const auto& [host, port] = std::get<std::pair<std::string, std::uint16_t>>(hp);
            o.supernode_host = host;
            o.supernode_port = port;
            break;
          }
          case 'd':
            if (!valid_iface(v))
              return UsageError{"bad interface name"};
            o.iface = v;
            break;
          case 'x':
            // The metric is range-checked and then dropped.
            if (!parse_port(v, true))
              return UsageError{"bad metric"};
            break;  // interface metrics matter only on other systems
          case 't': {
            const auto port = parse_port(v, false);
            if (!port)
              return UsageError{"bad management port"};
            o.mgmt_port = *port;
            break;
          }
          case 'p': {
            // Zero is allowed for the local port, unlike the management port.
            const auto port = parse_port(v, true);
            if (!port)
              return UsageError{"bad local port"};
            o.local_port = *port;
            break;
          }
          case 'I':
            if (v.size() > MAX_DESC_LEN)
              return UsageError{"description longer than 64 bytes"};
            o.desc = v;
            break;
          case 'S':
            if (v != "1")
              return UsageError{"only -S1 is supported"};
            o.force_relay = true;
            break;
          case 'm': {
            const auto mac = parse_mac(v);
            // Group (multicast or broadcast) MACs are refused as an edge's own address.
            if (!mac || is_group(*mac))
              return UsageError{"bad MAC address"};
            o.mac = mac;
            break;
          }
        }
        // Reaching here means the value was valid, so the unknown-option return below is skipped.
        continue;
      }
      default:
        break;
    }
    return UsageError{"unknown option \"" + opt + "\""};
  }
  // The environment key is used only when no -k was given, and an empty value counts as unset;
  // key_from_env records where the key came from.
  if (!have_key && env_key && !env_key->empty()) {
    o.key = *env_key;
    o.key_from_env = true;
    have_key = true;
  }
  // Required options are checked in a fixed order, so only the first missing one is reported.
  if (o.community.empty())
    return UsageError{"missing community (-c)"};
  if (o.supernode_host.empty())
    return UsageError{"missing supernode (-l HOST:PORT)"};
  if (o.iface.empty())
    return UsageError{"missing interface name (-d)"};
  if (!have_ip)
    return UsageError{"missing address (-a static:IP[/PREFIX])"};
  if (!have_key)
    return UsageError{"missing key (-k or N2N_KEY)"};
  return o;
}

// Parses the supernode command line. -h, -f and -v match only as exact arguments, and -f is
// ignored.
std::variant<SupernodeOptions, UsageError, HelpRequested> parse_supernode_args(
    const std::vector<std::string>& args) {
  SupernodeOptions o;
  ArgCursor cur(args);
  while (!cur.done()) {
    const std::string opt = cur.next();
    if (opt == "-h")
      return HelpRequested{};
    if (opt == "-f")
      continue;
    if (opt == "-v") {
      o.verbose = true;
      continue;
    }
    // Any argument starting with -p or -t is a port option, so "-p7654" and "-p 7654" both work,
    // while "-port" yields the value "ort" and fails as a bad port.
    if (opt.size() >= 2 && (opt.rfind("-p", 0) == 0 || opt.rfind("-t", 0) == 0)) {
      const auto v = cur.value(opt);
      if (!v)
        return UsageError{"option " + opt.substr(0, 2) + " needs a port"};
      const auto port = parse_port(*v, false);
      if (!port)
        return UsageError{"bad port \"" + *v + "\""};
      (opt[1] == 'p' ? o.port : o.mgmt_port) = *port;
      continue;
    }
    return UsageError{"unknown option \"" + opt + "\""};
  }
  return o;
}

std::string edge_usage() {
  return "usage: edge -c COMMUNITY [-k KEY] -A3 -a [static:]IP[/PREFIX] -l HOST:PORT|[IPv6]:PORT -d IFNAME "
         "[-E] [-f] [-x METRIC] [-t MGMT_PORT] [-p LOCAL_PORT] [-I DESCRIPTION] [-m MAC] [-S1] "
         "[-v]\n       the key may also come from the environment variable N2N_KEY";
}

std::string supernode_usage() {
  return "usage: supernode [-p PORT] [-f] [-t MGMT_PORT] [-v]";
}

}  // namespace orvane::edge
