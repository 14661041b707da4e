// IP addresses and UDP endpoints as plain values, with a strict text parser.
// Every IPv4 or IPv6 text that comes from outside (configuration, the
// environment, a request, a datagram) goes through ParseIPv4 / IPAddr::Parse,
// and the parsed value is what gets checked and used afterwards.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr_storage;

namespace ombrix::network {

using IPv4Bytes = std::array<uint8_t, 4>;
using IPv6Bytes = std::array<uint8_t, 16>;

// Strict dotted-quad parser with inet_pton rules: exactly four decimal parts,
// each 0..255, no leading zeros ("010"), no hex ("0x7f"), no short forms
// ("1.2.3"), no signs, no white space anywhere.
std::optional<IPv4Bytes> ParseIPv4(std::string_view text);
// Strict IPv6 text (inet_pton rules, an embedded IPv4 tail included); a zone
// ("%eth0") is refused.
std::optional<IPv6Bytes> ParseIPv6(std::string_view text);

std::string FormatIPv4(const IPv4Bytes& b);         // "a.b.c.d"
std::string FormatIPv4U32(uint32_t host_order);     // the same from a host-order value
std::string FormatIPv6(const IPv6Bytes& b);         // RFC 5952 form (inet_ntop)
uint32_t IPv4ToU32(const IPv4Bytes& b);             // host order
IPv4Bytes IPv4FromU32(uint32_t host_order);

// One IPv4 or IPv6 address. A default-constructed IPAddr is invalid.
// Ordering: invalid < IPv4 < IPv6, then by bytes.
class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr V4(const IPv4Bytes& b);
  static IPAddr V4U32(uint32_t host_order);
  static IPAddr V6(const IPv6Bytes& b);
  // Strict: an IPv4 dotted quad or an IPv6 text without zone.
  static std::optional<IPAddr> Parse(std::string_view text);

  bool valid() const { return family_ != 0; }
  bool is_v4() const { return family_ == 4; }
  bool is_v6() const { return family_ == 6; }
  int af() const;  // AF_INET, AF_INET6 or AF_UNSPEC

  IPv4Bytes v4() const;        // zeros unless is_v4()
  uint32_t v4_u32() const;     // host order; 0 unless is_v4()
  IPv6Bytes v6() const;        // an IPv4 address comes back in mapped form ::ffff:a.b.c.d
  // ::ffff:a.b.c.d
  bool IsV4Mapped() const;
  // IPv4-mapped IPv6 becomes the IPv4 address; anything else is unchanged.
  IPAddr Unmap() const;
  bool IsUnspecified() const;  // 0.0.0.0 or ::
  bool IsLoopback() const;     // 127/8 or ::1

  // Dotted quad, or the RFC 5952 IPv6 text; "" when invalid.
  std::string ToString() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  friend std::strong_ordering operator<=>(const IPAddr&, const IPAddr&) = default;
  size_t Hash() const;

 private:
  uint8_t family_ = 0;      // 0 invalid, 4, 6
  IPv6Bytes bytes_{};       // IPv4 in the first four bytes, the rest zero
};

// A UDP (or TCP) endpoint: address, port and, for IPv6 link-local
// addresses, the scope (interface index). Comparable, hashable, printable.
struct UDPEndpoint {
  IPAddr ip;
  uint16_t port = 0;
  uint32_t scope_id = 0;

  UDPEndpoint() = default;
  UDPEndpoint(IPAddr a, uint16_t p, uint32_t scope = 0) : ip(a), port(p), scope_id(scope) {}

  bool valid() const { return ip.valid(); }
  bool is_v4() const { return ip.is_v4(); }
  bool is_v6() const { return ip.is_v6(); }

  // "a.b.c.d:port" or "[v6]:port" (also "[v6%zone]:port", the zone being an
  // interface name or a number). The host is parsed strictly; the port is
  // 1-5 decimal digits up to 65535.
  static std::optional<UDPEndpoint> Parse(std::string_view text);
  // From a kernel address (AF_INET or AF_INET6); nothing for other families
  // or a too short length.
  static std::optional<UDPEndpoint> FromSockaddr(const sockaddr* sa, socklen_t len);

  // Writes the kernel form and returns its length (0 when invalid).
  // family AF_INET6 writes an IPv4 endpoint in IPv4-mapped form (for a
  // dual-stack socket); AF_INET refuses IPv6 endpoints unless they are
  // IPv4-mapped; AF_UNSPEC writes the natural form.
  socklen_t ToSockaddr(sockaddr_storage* out, int family = AF_UNSPEC) const;

  // "a.b.c.d:port", "[v6]:port" or "[v6%zone]:port" (zone = interface name
  // when known, else the number). "" when invalid.
  std::string ToString() const;

  friend bool operator==(const UDPEndpoint&, const UDPEndpoint&) = default;
  friend std::strong_ordering operator<=>(const UDPEndpoint&, const UDPEndpoint&) = default;
  size_t Hash() const;
};

// A port of 1-5 decimal digits, at most 65535 (0 allowed).
std::optional<uint16_t> ParsePort(std::string_view text);

}  // namespace ombrix::network

template <>
struct std::hash<ombrix::network::IPAddr> {
  size_t operator()(const ombrix::network::IPAddr& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<ombrix::network::UDPEndpoint> {
  size_t operator()(const ombrix::network::UDPEndpoint& e) const noexcept { return e.Hash(); }
};
