/*
 * Decides whether a console request is acceptable from its address, Host, Origin and token texts,
 * and takes apart its target, query and cookies. Addresses and hosts are split by SplitHostPort,
 * then turned into bytes by ParseIP, so range checks and comparisons work on one form whatever the
 * spelling. Text that cannot be parsed gives false or nullopt, which callers must treat as a
 * refusal. No state is kept between calls, so the functions can be called in any order.
 */
#include "webui/access.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

#include "base/strings.h"

namespace ombrix::webui {
namespace {

// Bytes are in network order, so b[0] is the first octet as written. v6 stays false for an
// IPv4-mapped address, which ParseIP folds to its four bytes.
struct ParsedIP {
  bool v6 = false;
  std::array<uint8_t, 16> b{};  // v4 in b[0..3]
};

std::optional<ParsedIP> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise; the length limit above
  // keeps this copy small.
  std::string s(text);
  ParsedIP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) return ip;
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
    ip.v6 = true;
    // An IPv4-mapped address is judged as the IPv4 address it carries.
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.b.data(), kMapped, 12) == 0) {
      ParsedIP v4;
      std::memcpy(v4.b.data(), ip.b.data() + 12, 4);
      return v4;
    }
    return ip;
  }
  return std::nullopt;
}

bool IsLoopbackIP(const ParsedIP& ip) {
  if (!ip.v6) return ip.b[0] == 127;
  for (int i = 0; i < 15; i++)
    if (ip.b[i] != 0) return false;
  return ip.b[15] == 1;
}

// Strips each end on its own and does not ask for a matching pair; SplitHostPort is the strict
// reader of brackets.
std::string_view TrimBrackets(std::string_view s) {
  s = base::TrimView(s);
  while (!s.empty() && (s.front() == '[' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ']' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Canonical text of an IP literal, so "::ffff:127.0.0.1" and "127.0.0.1"
// compare equal.
std::optional<std::string> CanonicalIP(std::string_view text) {
  std::optional<ParsedIP> ip = ParseIP(text);
  if (!ip) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  // The family follows the parsed result, not the spelling, so a mapped address prints as dotted
  // IPv4. INET6_ADDRSTRLEN has room for either family.
  if (!inet_ntop(ip->v6 ? AF_INET6 : AF_INET, ip->b.data(), buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string_view h = TrimBrackets(host);
  if (h.empty()) return false;
  if (base::EqualsIgnoreCase(h, "localhost")) return true;
  // Names are not resolved: anything other than "localhost" must parse as an IP literal, so
  // "localhost.example" is false.
  std::optional<ParsedIP> ip = ParseIP(h);
  return ip && IsLoopbackIP(*ip);
}

bool IsClientIPAllowed(std::string_view remote) {
  std::string_view r = base::TrimView(remote);
  std::string_view host = r;
  // host may become a view into hp->host below, so hp has to live until the address is parsed.
  std::optional<HostPort> hp = SplitHostPort(r);
  // Without a port the original text is kept, so a bare "fe80::1%en0" or a text that does not
  // split still goes on to ParseIP, which has the last word.
  if (hp && hp->has_port) host = hp->host;
  host = TrimBrackets(host);
  // inet_pton does not take a zone, so "fe80::1%en0" is cut to "fe80::1" first.
  if (size_t pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  std::optional<ParsedIP> ip = ParseIP(host);
  if (!ip) return false;
  if (IsLoopbackIP(*ip)) return true;
  const auto& b = ip->b;
  if (!ip->v6) {
    // The mask 0xf0 keeps the upper four bits of the second octet: 31 gives 16 and matches
    // 172.16/12, 32 gives 32 and does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  // Masking with 0xfe accepts both fc and fd as first byte. For fe80::/10 the second byte may run
  // from 0x80 to 0xbf.
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

std::optional<HostPort> SplitHostPort(std::string_view text) {
  HostPort hp;
  std::string_view port_text;
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      // Only a port may follow the closing bracket, so "[::1]x" is refused.
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      hp.has_port = true;
    }
  } else {
    size_t colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(':') != colon) {
      // Several colons without brackets: a bare IPv6 literal, no port.
      hp.host = std::string(text);
    } else if (colon != std::string_view::npos) {
      hp.host = std::string(text.substr(0, colon));
      port_text = text.substr(colon + 1);
      hp.has_port = true;
    } else {
      hp.host = std::string(text);
    }
  }
  // Catches brackets the branches above let through, such as "[[::1]" or "::1]".
  if (hp.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  if (hp.has_port) {
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
    // Checking p refuses trailing characters as in "80x". Five digits can still exceed the range,
    // as 80800 does, so the value is tested before it is narrowed to 16 bits.
    if (ec != std::errc() || p != port_text.data() + port_text.size() || v > 65535)
      return std::nullopt;
    hp.port = static_cast<uint16_t>(v);
  }
  return hp;
}

bool HostHeaderAllowed(std::string_view host_header, uint16_t port,
                       const std::vector<std::string>& local_ips,
                       const std::vector<std::string>& own_names) {
  std::optional<HostPort> hp = SplitHostPort(base::TrimView(host_header));
  // ":8080" splits into an empty host with a port, so the empty host is refused here.
  if (!hp || hp->host.empty()) return false;
  uint16_t given = hp->has_port ? hp->port : 80;
  if (given != port) return false;
  const std::string& h = hp->host;
  if (base::EqualsIgnoreCase(h, "localhost")) return true;
  // An IP literal is settled inside this branch and does not fall through to own_names. Entries of
  // local_ips that do not parse are skipped.
  if (std::optional<std::string> canon = CanonicalIP(h)) {
    if (IsLoopbackHost(h)) return true;
    for (const std::string& ip : local_ips) {
      std::optional<std::string> c2 = CanonicalIP(ip);
      if (c2 && *c2 == *canon) return true;
    }
    return false;
  }
  for (const std::string& n : own_names) {
    if (!n.empty() && base::EqualsIgnoreCase(n, h)) return true;
  }
  return false;
}

bool OriginMatchesHost(std::string_view origin, std::string_view host_header) {
  std::string_view o = base::TrimView(origin);
  size_t sep = o.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = base::ToLower(o.substr(0, sep));
  if (scheme != "http") return false;
  std::string_view hostpart = o.substr(sep + 3);
  // An origin is only scheme, host and port, so a path, query, fragment or user part makes it
  // malformed.
  if (hostpart.empty() || hostpart.find_first_of("/?#@") != std::string_view::npos) return false;
  std::optional<HostPort> a = SplitHostPort(hostpart);
  std::optional<HostPort> b = SplitHostPort(base::TrimView(host_header));
  if (!a || !b) return false;
  uint16_t pa = a->has_port ? a->port : 80;
  uint16_t pb = b->has_port ? b->port : 80;
  return pa == pb && base::EqualsIgnoreCase(a->host, b->host);
}

bool TokenMatches(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  // The loop has no early exit, so the position of a difference does not change its length;
  // volatile keeps the compiler from adding one. Two empty texts match.
  volatile unsigned char acc = 0;
  for (size_t i = 0; i < given.size(); i++)
    acc = acc | static_cast<unsigned char>(given[i] ^ token[i]);
  return acc == 0;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: in "/a%4" the percent sign is at index 2 of 4, so the
    // escape is cut short.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Decoding is a single pass: "%252e" becomes "%2e" and is not decoded again.
    i += 2;
  }
  return out;
}

std::optional<std::string> QueryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The rest is advanced before any continue, so a skipped pair cannot stall the loop.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    std::string ks(k), vs(v);
    // Plus signs are replaced before decoding, so an encoded "%2B" still comes out as a real plus.
    for (char& c : ks) c = c == '+' ? ' ' : c;
    for (char& c : vs) c = c == '+' ? ' ' : c;
    std::optional<std::string> dk = PercentDecode(ks);
    if (!dk || *dk != name) continue;
    std::optional<std::string> dv = PercentDecode(vs);
    // A value that does not decode is passed over, and a later pair of the same name can still
    // answer.
    if (!dv) continue;
    return dv;
  }
  return std::nullopt;
}

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = base::TrimView(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::TrimView(part.substr(0, eq)) != name) continue;
    std::string_view v = base::TrimView(part.substr(eq + 1));
    // One pair of surrounding quotes is removed; the size test keeps a lone quote from counting as
    // both. The value is not percent-decoded.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

std::optional<Target> ParseTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  Target t;
  // The split comes before decoding, so an encoded "%3f" stays part of the path.
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  size_t hash = t.query.find('#');
  if (hash != std::string::npos) t.query.resize(hash);
  std::optional<std::string> path = PercentDecode(raw_path);
  if (!path) return std::nullopt;
  if (path->find('\0') != std::string::npos || path->find('\\') != std::string::npos)
    return std::nullopt;
  // The segments are those of the decoded path, so "%2e%2e" and "%2f" are seen as dots and
  // slashes. Checking the raw path would miss them.
  for (const std::string& seg : base::Split(*path, '/')) {
    if (seg == "." || seg == "..") return std::nullopt;
  }
  t.path = std::move(*path);
  return t;
}

bool IsJSONContentType(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  return base::EqualsIgnoreCase(base::TrimView(media), "application/json");
}

std::string EscapeJSONForHTML(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 16);
  for (char c : json) {
    switch (c) {
      // A JSON parser reads the escapes back as the same characters, so the data is unchanged
      // while text such as "</script>" cannot appear in the page.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string ExportFilePrefix(std::string_view platform) {
  std::string p = base::ToLower(base::TrimView(platform));
  if (p == "mac") return "Mac";
  if (p == "nas") return "NAS";
  if (p == "box") return "Box";
  if (p == "ios") return "iOS";
  if (p == "linux") return "Linux";
  if (p == "android") return "Android";
  // An empty or unknown platform also ends here.
  return "Windows";
}

}  // namespace ombrix::webui
