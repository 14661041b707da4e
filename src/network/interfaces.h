// Choice of the LAN interface and addresses: address classes, interface name
// rules, the candidate filter and the LAN / global-IPv6 selection.
//
// The rules are pure functions over an InterfacesSnapshot (plain data), so
// they can be tested with made-up machines; the system queries at the end
// take a fresh snapshot of this machine and apply the same rules. All of it
// is best effort: failures give an empty result, nothing is logged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/addr.h"

namespace ombrix::network {

// ---------------------------------------------------------------------------
// Address classes. Every text form accepts an IPv4 dotted quad or its
// IPv4-mapped IPv6 form (::ffff:a.b.c.d); anything else (bad text, other
// IPv6) is false. Texts are parsed strictly (see ParseIPv4).

bool IsPrivateLANIPv4(std::string_view ip, bool allow_loopback);  // 10/8, 172.16/12, 192.168/16 (+127/8)
bool IsCGNATIPv4(std::string_view ip);                            // 100.64.0.0/10
bool IsLinkLocalIPv4(std::string_view ip);                        // 169.254.0.0/16
bool IsTUNProxyIPv4(std::string_view ip);                         // 198.18.0.0/15
bool IsNonPublicIPv4(std::string_view ip);                        // private (loopback incl.), CGNAT, link-local
// An IPv6 text without zone, not IPv4 or IPv4-mapped, inside 2000::/3.
bool IsGlobalUnicastIPv6(std::string_view ip);

// The same classes on parsed values (IPv4-mapped IPv6 counts as IPv4).
bool IsPrivateLANIPv4(const IPAddr& ip, bool allow_loopback);
bool IsCGNATIPv4(const IPAddr& ip);
bool IsLinkLocalIPv4(const IPAddr& ip);
bool IsTUNProxyIPv4(const IPAddr& ip);
bool IsNonPublicIPv4(const IPAddr& ip);
bool IsGlobalUnicastIPv6(const IPAddr& ip);

// The first 64 bits of an IPv6 text without zone that is not IPv4-mapped.
std::optional<uint64_t> IPv6Prefix64(std::string_view ip);

// ---------------------------------------------------------------------------
// The chosen LAN.

struct LANInfo {
  std::string Interface;       // e.g. "eth0"
  std::string IP;              // dotted private IPv4
  std::string Netmask;         // dotted; "255.255.255.0" when the interface reports none
  std::string SubnetPrefix24;  // first three octets of IP, "%d.%d.%d"
  // Derived from the real netmask (not from the /24 prefix):
  int PrefixLength = 24;       // 0..32
  std::string Subnet;          // network address, dotted
  std::string Broadcast;       // directed broadcast (IP | ~mask), dotted

  // True when ip (strictly parsed) lies in Subnet/PrefixLength.
  bool SubnetContains(std::string_view ip) const;
  bool SubnetContains(const IPv4Bytes& ip) const;
};

// Builds a LANInfo for an interface address and its mask. A missing or
// non-contiguous mask counts as 255.255.255.0.
LANInfo MakeLANInfo(std::string_view iface, const IPv4Bytes& ip, const std::optional<IPv4Bytes>& mask);

// ---------------------------------------------------------------------------
// Interface snapshot (plain data).

// Per-address IPv6 flag bits, in the values the selection rules use (the
// BSD in6_ifaddr flag word). The Linux snapshot translates IFA_F_* into them.
inline constexpr uint32_t kIn6FlagAnycast = 0x1;
inline constexpr uint32_t kIn6FlagTentative = 0x2;
inline constexpr uint32_t kIn6FlagDuplicated = 0x4;
inline constexpr uint32_t kIn6FlagDetached = 0x8;
inline constexpr uint32_t kIn6FlagDeprecated = 0x10;
inline constexpr uint32_t kIn6FlagTemporary = 0x80;
inline constexpr uint32_t kIn6FlagNoPrefix = 0x8000;
// An address with any of these bits is never reported.
inline constexpr uint32_t kIn6FlagsUnusable = 0x801F;

struct IPv4IfAddr {
  IPv4Bytes addr{};
  std::optional<IPv4Bytes> netmask;  // none when the system reports no IPv4 mask
};

struct IPv6IfAddr {
  IPv6Bytes addr{};
  uint32_t flags = 0;    // kIn6Flag* bits; 0 when unknown
  int prefix_len = 64;
};

struct InterfaceSnapshot {
  std::string Name;
  unsigned Index = 0;
  bool Up = false;            // IFF_UP
  bool Running = false;       // IFF_RUNNING (carrier); required on Linux
  bool Loopback = false;
  bool PointToPoint = false;
  std::vector<IPv4IfAddr> IPv4;  // in the order the system lists them
  std::vector<IPv6IfAddr> IPv6;
};

struct InterfacesSnapshot {
  std::vector<InterfaceSnapshot> Interfaces;  // in the order the system lists them
  // Interfaces of the IPv4 / IPv6 default routes ("" when there is none).
  std::string DefaultRouteV4Interface;
  std::string DefaultRouteV6Interface;
};

// The operating-system name the rules are applied for: "linux" or "darwin".
// On "linux" an interface is up only with IFF_UP and IFF_RUNNING and the
// Linux virtual/tunnel names join the lists; on "darwin" names beginning
// with "bridge" are virtual bridges.
std::string_view CurrentOSName();

// ---------------------------------------------------------------------------
// Name rules and the candidate filter (pure).

bool isDockerBridgeName(std::string_view name);  // "br-" + at least 6 of [0-9a-f]
bool isVPNOrTunnelInterfaceName(std::string_view name, std::string_view os);
bool isVirtualBridgeOrHypervisorInterfaceName(std::string_view name, std::string_view os);
bool IsInterfaceUp(const InterfaceSnapshot& iface, std::string_view os);

// Not loopback, link-local, proxy range or CGNAT.
bool isUsableOutboundIPv4ForExemption(const IPAddr& ip);

// Outbound addresses the system would use (no packet is sent to learn them).
struct OutboundAddrs {
  std::optional<IPAddr> v4;
  std::optional<IPAddr> v6;
};

// The interface holds outV4 (usable) or outV6 (global unicast), or it is the
// interface of a default route.
bool ifaceCarriesDefaultOutbound(const InterfaceSnapshot& iface, const OutboundAddrs& out,
                                 const InterfacesSnapshot& snap);

bool shouldSkipInterface(const InterfaceSnapshot& iface, std::string_view os, const OutboundAddrs& out,
                         const InterfacesSnapshot& snap);

// With a forced name: the one interface of that name (exact, then ignoring
// case) that is up and not loopback, or nothing. Without: every interface
// shouldSkipInterface keeps, sorted by name (byte order).
std::vector<InterfaceSnapshot> filterCandidateInterfaces(const InterfacesSnapshot& snap, std::string_view os,
                                                         std::string_view forced, const OutboundAddrs& out);

// The selections on a snapshot. out.v6 is ignored by SelectLANIPv4 when an
// interface is forced, out.v4 likewise by the IPv6 selections (as the
// system queries do not compute them then).
std::optional<LANInfo> SelectLANIPv4(const InterfacesSnapshot& snap, std::string_view os, std::string_view forced,
                                     const OutboundAddrs& out);
std::vector<std::string> SelectGlobalIPv6Addresses(const InterfacesSnapshot& snap, std::string_view os,
                                                   std::string_view forced, const OutboundAddrs& out, int limit);
std::map<std::string, std::string> SelectGlobalIPv6InterfaceMap(const InterfacesSnapshot& snap, std::string_view os,
                                                                std::string_view forced, const OutboundAddrs& out);
// Some interface that is up holds an address in 198.18.0.0/15.
bool SnapshotHasTUNProxy(const InterfacesSnapshot& snap, std::string_view os);
// Names of the up interfaces that hold an address in 198.18.0.0/15.
std::vector<std::string> TUNProxyInterfaces(const InterfacesSnapshot& snap, std::string_view os);

// ---------------------------------------------------------------------------
// Process-wide forced interface.

// Sets the forced interface (trimmed); "" clears it.
void SetBindInterface(std::string_view name);
// The forced interface, or when none was set the trimmed environment
// variable OMBRIX_BIND_INTERFACE.
std::string ConfiguredBindInterface();

// ---------------------------------------------------------------------------
// System queries (fresh snapshot each call; safe from any thread).

// This machine's interfaces (getifaddrs, netlink address flags, default
// routes). An unreadable list gives an empty snapshot.
InterfacesSnapshot collectInterfaceSnapshots();
// Local addresses of connected (never used) UDP sockets towards well-known
// resolvers; "" when none.
std::string outboundLANIPv4();
std::string OutboundIPv6Address();

std::optional<LANInfo> ActiveLANIPv4();
// limit below 1 means 6.
std::vector<std::string> GlobalIPv6Addresses(int limit);
std::map<std::string, std::string> GlobalIPv6InterfaceMap();
bool IsTUNProxyActive();
// Interface index for a name, 0 when it does not exist.
unsigned InterfaceIndex(std::string_view name);

}  // namespace ombrix::network
