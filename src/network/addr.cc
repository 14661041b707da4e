/*
 * Converts IPv4, IPv6 and UDP endpoints between text, raw bytes, host-order integers and socket
 * address structures. Parsing is strict and reports failure as nullopt, and the endpoint parser is
 * built from the address and port parsers, so their rules hold there too. An address carries a
 * family tag of 4, 6 or 0 for none, and accessors branch on that tag before using the bytes.
 * IPv4-mapped IPv6 addresses stay IPv6 until Unmap is called, which matters when addresses from a
 * dual-stack socket are compared with plain IPv4 ones.
 */
#include "network/addr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace ombrix::network {

namespace {

// Compares against ASCII directly, so it does not depend on the locale and is well defined for
// negative char values.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The seed goes into the starting state, so a caller can tell kinds of input apart or chain a
// second block of bytes onto an earlier hash.
size_t HashBytes(const uint8_t* p, size_t n, size_t seed) {
  // FNV-1a, 64-bit.
  uint64_t h = 1469598103934665603ull ^ seed;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

}  // namespace

std::optional<IPv4Bytes> ParseIPv4(std::string_view text) {
  IPv4Bytes out{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    unsigned value = 0;
    // Reads up to four digits although three are the limit: a fourth makes len 4 and is rejected
    // below, and the cap keeps value at 9999 or less, so it cannot overflow.
    while (i < text.size() && IsDigit(text[i]) && i - start < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || len > 3) return std::nullopt;
    // "0" alone passes, while "01" and "00" do not.
    if (len > 1 && text[start] == '0') return std::nullopt;  // no octal-looking forms
    if (value > 255) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  // Rejects anything after the fourth number: for "1.2.3.4.5" the loop ends at index 7 of 9.
  if (i != text.size()) return std::nullopt;
  return out;
}

std::optional<IPv6Bytes> ParseIPv6(std::string_view text) {
  // inet_pton needs a terminated string; an IPv6 text is at most 45 bytes.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // 45 bytes of text plus the terminator, matching the length check above.
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  // Every character must be one inet_pton could take; this keeps out a
  // zone, white space and embedded NULs explicitly.
  for (char c : text) {
    bool ok = IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    if (!ok) return std::nullopt;
  }
  IPv6Bytes out{};
  if (inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
  // glibc's embedded-IPv4 tail follows inet_pton's IPv4 rules already; check
  // the tail once more with our own parser so both paths agree.
  size_t last_colon = text.rfind(':');
  std::string_view tail = text.substr(last_colon + 1);
  if (tail.find('.') != std::string_view::npos && !ParseIPv4(tail)) return std::nullopt;
  return out;
}

std::string FormatIPv4(const IPv4Bytes& b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::string FormatIPv4U32(uint32_t host_order) { return FormatIPv4(IPv4FromU32(host_order)); }

std::string FormatIPv6(const IPv6Bytes& b) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, b.data(), buf, sizeof(buf)) == nullptr) return "";
  return buf;
}

uint32_t IPv4ToU32(const IPv4Bytes& b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

IPv4Bytes IPv4FromU32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

IPAddr IPAddr::V4(const IPv4Bytes& b) {
  IPAddr a;
  a.family_ = 4;
  // Only the first four bytes are written. The rest keep the default constructor's values and
  // still count in Hash(), which runs over the whole array.
  std::memcpy(a.bytes_.data(), b.data(), 4);
  return a;
}

IPAddr IPAddr::V4U32(uint32_t host_order) { return V4(IPv4FromU32(host_order)); }

IPAddr IPAddr::V6(const IPv6Bytes& b) {
  IPAddr a;
  a.family_ = 6;
  a.bytes_ = b;
  return a;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseIPv4(text);
    if (!v4) return std::nullopt;
    return V4(*v4);
  }
  auto v6 = ParseIPv6(text);
  if (!v6) return std::nullopt;
  return V6(*v6);
}

int IPAddr::af() const {
  if (family_ == 4) return AF_INET;
  if (family_ == 6) return AF_INET6;
  return AF_UNSPEC;
}

IPv4Bytes IPAddr::v4() const {
  IPv4Bytes out{};
  if (family_ == 4) std::memcpy(out.data(), bytes_.data(), 4);
  return out;
}

uint32_t IPAddr::v4_u32() const { return family_ == 4 ? IPv4ToU32(v4()) : 0; }

// An IPv4 address comes back in its mapped form ::ffff:a.b.c.d, and an address without a family as
// all zeros.
IPv6Bytes IPAddr::v6() const {
  if (family_ == 6) return bytes_;
  IPv6Bytes out{};
  if (family_ == 4) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, bytes_.data(), 4);
  }
  return out;
}

bool IPAddr::IsV4Mapped() const {
  if (family_ != 6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IPAddr IPAddr::Unmap() const {
  if (!IsV4Mapped()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool IPAddr::IsUnspecified() const {
  if (family_ == 0) return false;
  size_t n = family_ == 4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

bool IPAddr::IsLoopback() const {
  if (family_ == 4) return bytes_[0] == 127;
  if (family_ == 6) {
    for (int i = 0; i < 15; ++i) {
      if (bytes_[i] != 0) return false;
    }
    return bytes_[15] == 1;
  }
  return false;
}

std::string IPAddr::ToString() const {
  if (family_ == 4) return FormatIPv4(v4());
  if (family_ == 6) return FormatIPv6(bytes_);
  return "";
}

size_t IPAddr::Hash() const { return HashBytes(bytes_.data(), bytes_.size(), family_); }

std::optional<uint16_t> ParsePort(std::string_view text) {
  // Five digits at most keep v below 100000, so it cannot overflow before the range check. Port 0
  // and leading zeros are accepted: "00080" gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Takes "[v6]:port", with an optional %zone inside the brackets, or "v4:port". An IPv6 address
// without brackets fails, since everything before the last colon must then parse as IPv4.
std::optional<UDPEndpoint> UDPEndpoint::Parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view host = text.substr(1, close - 1);
    auto port = ParsePort(text.substr(close + 2));
    if (!port) return std::nullopt;
    uint32_t scope = 0;
    size_t pct = host.find('%');
    if (pct != std::string_view::npos) {
      std::string_view zone = host.substr(pct + 1);
      host = host.substr(0, pct);
      // IF_NAMESIZE counts the terminating NUL, so a usable name is at least one byte shorter.
      if (zone.empty() || zone.size() >= IF_NAMESIZE) return std::nullopt;
      bool numeric = true;
      for (char c : zone) numeric = numeric && IsDigit(c);
      // Nine digits always fit in 32 bits. A longer run of digits is looked up as an interface
      // name instead.
      if (numeric && zone.size() <= 9) {
        scope = 0;
        for (char c : zone) scope = scope * 10 + static_cast<uint32_t>(c - '0');
      } else {
        std::string name(zone);
        scope = if_nametoindex(name.c_str());
      }
      // Catches both an unknown interface, for which if_nametoindex returns 0, and a literal "%0".
      // A named zone therefore parses only on a machine that has that interface.
      if (scope == 0) return std::nullopt;
    }
    auto v6 = ParseIPv6(host);
    if (!v6) return std::nullopt;
    return UDPEndpoint(IPAddr::V6(*v6), *port, scope);
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto v4 = ParseIPv4(text.substr(0, colon));
  auto port = ParsePort(text.substr(colon + 1));
  if (!v4 || !port) return std::nullopt;
  return UDPEndpoint(IPAddr::V4(*v4), *port);
}

std::optional<UDPEndpoint> UDPEndpoint::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    // Copying into a local structure avoids reading through a pointer that may be misaligned or of
    // another type. The address bytes stay in network order; only the port is swapped.
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof(in));
    IPv4Bytes b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return UDPEndpoint(IPAddr::V4(b), ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof(in6));
    IPv6Bytes b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return UDPEndpoint(IPAddr::V6(b), ntohs(in6.sin6_port), in6.sin6_scope_id);
  }
  return std::nullopt;
}

// Returns the length to hand to the socket call, or 0 when the address cannot be expressed in the
// wanted family. AF_UNSPEC keeps the address's own family.
socklen_t UDPEndpoint::ToSockaddr(sockaddr_storage* out, int family) const {
  if (out == nullptr || !ip.valid()) return 0;
  std::memset(out, 0, sizeof(*out));
  IPAddr a = ip;
  if (family == AF_INET) {
    // An IPv4 socket can still reach a mapped address once it is unwrapped; a genuine IPv6 address
    // gives 0.
    a = ip.Unmap();
    if (!a.is_v4()) return 0;
  } else if (family == AF_INET6) {
    // An IPv6 socket needs IPv4 targets in mapped form, which v6() produces.
    a = IPAddr::V6(ip.v6());
  } else if (family != AF_UNSPEC) {
    return 0;
  }
  if (a.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    IPv4Bytes b = a.v4();
    std::memcpy(&in.sin_addr, b.data(), 4);
    std::memcpy(out, &in, sizeof(in));
    return sizeof(in);
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  IPv6Bytes b = a.v6();
  std::memcpy(&in6.sin6_addr, b.data(), 16);
  // Tests the original address and not the converted one, so a mapped IPv4 target never carries a
  // scope.
  in6.sin6_scope_id = ip.is_v6() ? scope_id : 0;
  std::memcpy(out, &in6, sizeof(in6));
  return sizeof(in6);
}

std::string UDPEndpoint::ToString() const {
  if (!ip.valid()) return "";
  if (ip.is_v4()) return ip.ToString() + ":" + std::to_string(port);
  std::string host = ip.ToString();
  if (scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    // The interface may have gone since the scope was stored; the number is then printed instead,
    // as in "[fe80::1%7]:9000".
    if (if_indextoname(scope_id, name) != nullptr) {
      host += "%" + std::string(name);
    } else {
      host += "%" + std::to_string(scope_id);
    }
  }
  return "[" + host + "]:" + std::to_string(port);
}

size_t UDPEndpoint::Hash() const {
  size_t h = ip.Hash();
  // Port and scope are laid out byte by byte, so the input has no padding and does not depend on
  // the machine's byte order. The address hash is the seed, which chains all three parts into one
  // value.
  uint8_t extra[6] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port),
                      static_cast<uint8_t>(scope_id >> 24), static_cast<uint8_t>(scope_id >> 16),
                      static_cast<uint8_t>(scope_id >> 8), static_cast<uint8_t>(scope_id)};
  return HashBytes(extra, sizeof(extra), h);
}

}  // namespace ombrix::network
