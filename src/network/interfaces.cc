/*
 * Decides which local addresses are worth announcing, by classifying addresses and interface names
 * and then choosing among the interfaces of a snapshot. The selection functions work purely on
 * their arguments: snapshot, system name, forced interface and outbound addresses. The functions
 * near the end supply those from the live system, finding the outbound addresses by connecting UDP
 * sockets and asking for their local end. A configured interface name replaces the filtering by
 * name. That name is the one piece of shared state and is guarded by a shared mutex.
 */
#include "network/interfaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"

namespace ombrix::network {

namespace {

// An IPv4-mapped IPv6 address counts as IPv4 here. Any other IPv6 address and the invalid one give
// nothing, which makes the IPv4 range checks built on this answer false.
std::optional<IPv4Bytes> AsIPv4(const IPAddr& ip) {
  IPAddr u = ip.Unmap();
  if (!u.is_v4()) return std::nullopt;
  return u.v4();
}

std::optional<IPv4Bytes> AsIPv4(std::string_view text) {
  auto ip = IPAddr::Parse(text);
  if (!ip) return std::nullopt;
  return AsIPv4(*ip);
}

bool InRange(const IPv4Bytes& b, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (IPv4ToU32(b) & mask) == (net & mask);
}

constexpr uint32_t V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // Each byte is widened before the shift; as a plain int, 192 << 24 would overflow.
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | uint32_t{d};
}

bool PrivateV4(const IPv4Bytes& b, bool allow_loopback) {
  if (InRange(b, V4(10, 0, 0, 0), 8) || InRange(b, V4(172, 16, 0, 0), 12) || InRange(b, V4(192, 168, 0, 0), 16)) {
    return true;
  }
  return allow_loopback && InRange(b, V4(127, 0, 0, 0), 8);
}
// The second octet runs from 64 to 127.
bool CGNATV4(const IPv4Bytes& b) { return InRange(b, V4(100, 64, 0, 0), 10); }
bool LinkLocalV4(const IPv4Bytes& b) { return InRange(b, V4(169, 254, 0, 0), 16); }
// 15 bits cover both 198.18.x.x and 198.19.x.x.
bool TUNProxyV4(const IPv4Bytes& b) { return InRange(b, V4(198, 18, 0, 0), 15); }
bool LoopbackV4(const IPv4Bytes& b) { return b[0] == 127; }

bool GlobalV6(const IPAddr& ip) {
  if (!ip.is_v6() || ip.IsV4Mapped()) return false;
  // Tests for the top three bits 001, that is 2000::/3, with first bytes 0x20 to 0x3F. Link-local
  // fe80:: and unique local fd00:: both give 0xE0 and fail.
  return (ip.v6()[0] & 0xE0) == 0x20;
}

// Searched for anywhere in the lowercased name, as are kVirtualNames, so entries must be lower
// case and a short one such as "tun" reaches far.
constexpr std::array<std::string_view, 16> kVPNNames = {
    "tailscale", "wintun", "wireguard", "utun",     "clash",  "mihomo", "sing-box", "meta",
    "tun",       "tap",    "loopback",  "teredo",   "isatap", "awdl",   "llw",      "anpi"};

constexpr std::array<std::string_view, 14> kVirtualNames = {
    "vethernet", "wsl",  "hyper-v", "vmware", "vmnet", "virtualbox", "vbox",
    "docker",    "veth", "virbr",   "podman", "cni",   "flannel",    "calico"};

// Linux tunnel devices whose names the lists above do not catch: prefix
// followed by digits (ppp0, gre1, sit0, ...), plus a few VPN products.
constexpr std::array<std::string_view, 8> kLinuxTunnelDigitPrefixes = {"ppp", "gre", "gretap", "sit",
                                                                        "ip6tnl", "vti", "ipsec", "ipip"};
constexpr std::array<std::string_view, 2> kLinuxVPNNames = {"nordlynx", "zerotier"};

// Linux container and hypervisor bridges not in the list above.
constexpr std::array<std::string_view, 8> kLinuxVirtualPrefixes = {"lxcbr", "lxdbr", "incusbr", "cilium",
                                                                    "weave", "kube-", "cali",  "ovs-"};

bool AllDigits(std::string_view s) {
  // Empty counts as no match, so a bare prefix without a number after it is not taken for a
  // tunnel.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool AllAlnum(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

std::string NormName(std::string_view name) { return base::ToLower(base::TrimView(name)); }

bool HoldsIPv4(const InterfaceSnapshot& iface, const IPAddr& ip) {
  auto v4 = AsIPv4(ip);
  if (!v4) return false;
  return std::any_of(iface.IPv4.begin(), iface.IPv4.end(), [&](const IPv4IfAddr& a) { return a.addr == *v4; });
}

bool HoldsIPv6(const InterfaceSnapshot& iface, const IPAddr& ip) {
  if (!ip.is_v6()) return false;
  IPv6Bytes b = ip.v6();
  return std::any_of(iface.IPv6.begin(), iface.IPv6.end(), [&](const IPv6IfAddr& a) { return a.addr == b; });
}

bool IsContiguousMask(uint32_t m) { return (~m & (~m + 1)) == 0; }  // ones then zeros

}  // namespace

// ---------------------------------------------------------------------------

bool IsPrivateLANIPv4(const IPAddr& ip, bool allow_loopback) {
  auto b = AsIPv4(ip);
  return b && PrivateV4(*b, allow_loopback);
}
bool IsCGNATIPv4(const IPAddr& ip) {
  auto b = AsIPv4(ip);
  return b && CGNATV4(*b);
}
bool IsLinkLocalIPv4(const IPAddr& ip) {
  auto b = AsIPv4(ip);
  return b && LinkLocalV4(*b);
}
bool IsTUNProxyIPv4(const IPAddr& ip) {
  auto b = AsIPv4(ip);
  return b && TUNProxyV4(*b);
}
// Loopback is included here, whatever callers of IsPrivateLANIPv4 choose for it.
bool IsNonPublicIPv4(const IPAddr& ip) {
  auto b = AsIPv4(ip);
  return b && (PrivateV4(*b, true) || CGNATV4(*b) || LinkLocalV4(*b));
}
bool IsGlobalUnicastIPv6(const IPAddr& ip) { return GlobalV6(ip); }

// The text overloads answer false for text that does not parse, so false does not mean that the
// address lies outside the range.
bool IsPrivateLANIPv4(std::string_view ip, bool allow_loopback) {
  auto b = AsIPv4(ip);
  return b && PrivateV4(*b, allow_loopback);
}
bool IsCGNATIPv4(std::string_view ip) {
  auto b = AsIPv4(ip);
  return b && CGNATV4(*b);
}
bool IsLinkLocalIPv4(std::string_view ip) {
  auto b = AsIPv4(ip);
  return b && LinkLocalV4(*b);
}
bool IsTUNProxyIPv4(std::string_view ip) {
  auto b = AsIPv4(ip);
  return b && TUNProxyV4(*b);
}
bool IsNonPublicIPv4(std::string_view ip) {
  auto b = AsIPv4(ip);
  return b && (PrivateV4(*b, true) || CGNATV4(*b) || LinkLocalV4(*b));
}
bool IsGlobalUnicastIPv6(std::string_view ip) {
  if (ip.find(':') == std::string_view::npos) return false;  // IPv4 text
  auto v6 = ParseIPv6(ip);                                    // refuses a zone
  return v6 && GlobalV6(IPAddr::V6(*v6));
}

// Packs the first eight bytes with the first one highest: 2001:db8::1 gives 0x20010db800000000.
// The address need not be global; fe80::1 has a prefix here as well.
std::optional<uint64_t> IPv6Prefix64(std::string_view ip) {
  if (ip.find(':') == std::string_view::npos) return std::nullopt;
  auto v6 = ParseIPv6(ip);
  if (!v6) return std::nullopt;
  if (IPAddr::V6(*v6).IsV4Mapped()) return std::nullopt;
  uint64_t p = 0;
  for (int i = 0; i < 8; ++i) p = (p << 8) | (*v6)[i];
  return p;
}

// ---------------------------------------------------------------------------

LANInfo MakeLANInfo(std::string_view iface, const IPv4Bytes& ip, const std::optional<IPv4Bytes>& mask) {
  // A /24 is assumed when the mask is absent or has holes in it.
  uint32_t m = V4(255, 255, 255, 0);
  if (mask && IsContiguousMask(IPv4ToU32(*mask))) m = IPv4ToU32(*mask);
  uint32_t a = IPv4ToU32(ip);
  LANInfo info;
  info.Interface = std::string(iface);
  info.IP = FormatIPv4(ip);
  info.Netmask = FormatIPv4U32(m);
  info.SubnetPrefix24 = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]);
  info.PrefixLength = std::popcount(m);
  info.Subnet = FormatIPv4U32(a & m);
  info.Broadcast = FormatIPv4U32(a | ~m);
  return info;
}

bool LANInfo::SubnetContains(const IPv4Bytes& ip) const {
  auto net = ParseIPv4(Subnet);
  // InRange shifts by 32 minus the length, so a length outside 0..32 must not reach it. A Subnet
  // that does not parse contains nothing.
  if (!net || PrefixLength < 0 || PrefixLength > 32) return false;
  return InRange(ip, IPv4ToU32(*net), PrefixLength);
}

bool LANInfo::SubnetContains(std::string_view ip) const {
  auto b = ParseIPv4(ip);
  return b && SubnetContains(*b);
}

// ---------------------------------------------------------------------------

std::string_view CurrentOSName() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// Needs "br-" and at least six characters, all of them hex digits. "br-1a2b3c4d" matches, while
// "br-lan" is too short and "br-office" has other letters.
bool isDockerBridgeName(std::string_view name) {
  std::string n = NormName(name);
  if (n.size() < 3 + 6 || n.compare(0, 3, "br-") != 0) return false;
  return std::all_of(n.begin() + 3, n.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isVPNOrTunnelInterfaceName(std::string_view name, std::string_view os) {
  std::string n = NormName(name);
  // A nameless interface cannot be judged, so it is treated as a tunnel and gets skipped.
  if (n.empty()) return true;
  for (std::string_view entry : kVPNNames) {
    if (n.find(entry) != std::string::npos) return true;
  }
  // "wg" alone is too common for a substring search, so digits must follow: wg0 matches, wgx does
  // not.
  if (n.size() > 2 && n.compare(0, 2, "wg") == 0 && AllDigits(std::string_view(n).substr(2))) return true;
  if (os == "linux") {
    for (std::string_view entry : kLinuxVPNNames) {
      if (n.find(entry) != std::string::npos) return true;
    }
    // The digits keep longer names out: ppp0 matches, pppoe-wan does not.
    for (std::string_view p : kLinuxTunnelDigitPrefixes) {
      if (n.size() > p.size() && n.compare(0, p.size(), p) == 0 && AllDigits(std::string_view(n).substr(p.size()))) {
        return true;
      }
    }
    // ZeroTier: "zt" followed by its network hash in letters and digits.
    if (n.size() > 2 && n.compare(0, 2, "zt") == 0 && AllAlnum(std::string_view(n).substr(2))) return true;
  }
  return false;
}

bool isVirtualBridgeOrHypervisorInterfaceName(std::string_view name, std::string_view os) {
  std::string n = NormName(name);
  if (n.empty()) return true;
  for (std::string_view entry : kVirtualNames) {
    if (n.find(entry) != std::string::npos) return true;
  }
  if (isDockerBridgeName(n)) return true;
  if (os == "darwin" && n.compare(0, 6, "bridge") == 0) return true;
  if (os == "linux") {
    for (std::string_view p : kLinuxVirtualPrefixes) {
      if (n.compare(0, p.size(), p) == 0) return true;
    }
    // libvirt's tap devices of running guests: vnet0, vnet1, ...
    if (n.size() > 4 && n.compare(0, 4, "vnet") == 0 && AllDigits(std::string_view(n).substr(4))) return true;
  }
  return false;
}

// On Linux an interface can be enabled without being operational, so both flags are required
// there.
bool IsInterfaceUp(const InterfaceSnapshot& iface, std::string_view os) {
  if (os == "linux") return iface.Up && iface.Running;
  return iface.Up;
}

// What is left are public and private LAN addresses. An outbound address in one of the refused
// ranges does not let a virtual bridge through the filter.
bool isUsableOutboundIPv4ForExemption(const IPAddr& ip) {
  auto b = AsIPv4(ip);
  if (!b) return false;
  return !LoopbackV4(*b) && !LinkLocalV4(*b) && !TUNProxyV4(*b) && !CGNATV4(*b);
}

bool ifaceCarriesDefaultOutbound(const InterfaceSnapshot& iface, const OutboundAddrs& out,
                                 const InterfacesSnapshot& snap) {
  if (out.v4 && isUsableOutboundIPv4ForExemption(*out.v4) && HoldsIPv4(iface, *out.v4)) return true;
  if (out.v6 && GlobalV6(*out.v6) && HoldsIPv6(iface, *out.v6)) return true;
  // An empty name would equal an empty default-route name and pass as the default interface.
  if (!iface.Name.empty() &&
      (iface.Name == snap.DefaultRouteV4Interface || iface.Name == snap.DefaultRouteV6Interface)) {
    return true;
  }
  return false;
}

// Only virtual bridges are excused for carrying the default outbound traffic, as when the host's
// own LAN address sits on a bridge. A tunnel name is skipped even then.
bool shouldSkipInterface(const InterfaceSnapshot& iface, std::string_view os, const OutboundAddrs& out,
                         const InterfacesSnapshot& snap) {
  if (!IsInterfaceUp(iface, os) || iface.Loopback) return true;
  if (isVPNOrTunnelInterfaceName(iface.Name, os)) return true;
  if (isVirtualBridgeOrHypervisorInterfaceName(iface.Name, os) && !ifaceCarriesDefaultOutbound(iface, out, snap)) {
    return true;
  }
  return false;
}

std::vector<InterfaceSnapshot> filterCandidateInterfaces(const InterfacesSnapshot& snap, std::string_view os,
                                                         std::string_view forced, const OutboundAddrs& out) {
  std::vector<InterfaceSnapshot> result;
  std::string_view want = base::TrimView(forced);
  // A forced name skips the name filters but still has to be up and not loopback. An exact match
  // is preferred over one that differs in case, and without a match the result is empty rather
  // than a fallback to other interfaces.
  if (!want.empty()) {
    auto usable = [&](const InterfaceSnapshot& i) { return IsInterfaceUp(i, os) && !i.Loopback; };
    for (const auto& i : snap.Interfaces) {
      if (i.Name == want && usable(i)) return {i};
    }
    for (const auto& i : snap.Interfaces) {
      if (base::EqualsIgnoreCase(i.Name, want) && usable(i)) return {i};
    }
    return {};
  }
  for (const auto& i : snap.Interfaces) {
    if (!shouldSkipInterface(i, os, out, snap)) result.push_back(i);
  }
  // Sorting by name makes the later "first address" choices independent of the snapshot's order.
  // The order is by character, so eth10 comes before eth2.
  std::stable_sort(result.begin(), result.end(),
                   [](const InterfaceSnapshot& a, const InterfaceSnapshot& b) { return a.Name < b.Name; });
  return result;
}

std::optional<LANInfo> SelectLANIPv4(const InterfacesSnapshot& snap, std::string_view os, std::string_view forced,
                                     const OutboundAddrs& out) {
  OutboundAddrs o = out;
  // The IPv6 address matters here only for excusing virtual bridges, a step a forced name skips.
  if (!base::TrimView(forced).empty()) o.v6.reset();
  std::optional<LANInfo> first;
  std::optional<IPv4Bytes> out4 = o.v4 ? AsIPv4(*o.v4) : std::nullopt;
  for (const auto& iface : filterCandidateInterfaces(snap, os, forced, o)) {
    for (const auto& a : iface.IPv4) {
      if (LinkLocalV4(a.addr) || TUNProxyV4(a.addr) || !PrivateV4(a.addr, false)) continue;
      // The outbound address wins at once, even if an earlier interface already supplied first.
      // Otherwise the first private address in interface name order is returned.
      if (out4 && a.addr == *out4) return MakeLANInfo(iface.Name, a.addr, a.netmask);
      if (!first) first = MakeLANInfo(iface.Name, a.addr, a.netmask);
    }
  }
  return first;
}

namespace {

// One distinct address, however many interfaces carry it; text is kept for sorting and for the
// result.
struct Collected {
  std::string text;
  IPv6Bytes bytes;
  bool temporary;
};

// Addresses are compared by bytes. When two interfaces hold the same one, owner keeps the first in
// candidate order. owner may be null.
std::vector<Collected> CollectGlobalIPv6(const std::vector<InterfaceSnapshot>& candidates,
                                         std::map<std::string, std::string>* owner) {
  std::vector<Collected> out;
  for (const auto& iface : candidates) {
    for (const auto& a : iface.IPv6) {
      IPAddr ip = IPAddr::V6(a.addr);
      if (!GlobalV6(ip) || (a.flags & kIn6FlagsUnusable) != 0) continue;
      bool temp = (a.flags & kIn6FlagTemporary) != 0;
      auto it = std::find_if(out.begin(), out.end(), [&](const Collected& c) { return c.bytes == a.addr; });
      if (it == out.end()) {
        out.push_back({ip.ToString(), a.addr, temp});
        if (owner) owner->emplace(out.back().text, iface.Name);
      } else {
        it->temporary = it->temporary && temp;  // temporary only when temporary everywhere
      }
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> SelectGlobalIPv6Addresses(const InterfacesSnapshot& snap, std::string_view os,
                                                   std::string_view forced, const OutboundAddrs& out, int limit) {
  // Zero or a negative limit means the default of 6, not an empty or unlimited list.
  if (limit < 1) limit = 6;
  OutboundAddrs o = out;
  if (!base::TrimView(forced).empty()) o.v4.reset();
  std::vector<Collected> all = CollectGlobalIPv6(filterCandidateInterfaces(snap, os, forced, o), nullptr);

  std::optional<IPv6Bytes> out6;
  if (o.v6 && o.v6->is_v6() && !o.v6->IsV4Mapped()) out6 = o.v6->v6();
  if (out6) {
    auto same_prefix = [&](const Collected& c) { return std::equal(c.bytes.begin(), c.bytes.begin() + 8, out6->begin()); };
    // Narrows to the /64 of the outbound address, but only if some address shares it; otherwise
    // the filter would empty the list.
    if (std::any_of(all.begin(), all.end(), same_prefix)) {
      std::erase_if(all, [&](const Collected& c) { return !same_prefix(c); });
    }
  }
  // Lasting addresses come before temporary ones, even before a temporary outbound address. Within
  // each group the outbound address leads, then shorter text, then text order, so equal input
  // gives equal output.
  std::stable_sort(all.begin(), all.end(), [&](const Collected& a, const Collected& b) {
    if (a.temporary != b.temporary) return !a.temporary;
    bool a_out = out6 && a.bytes == *out6;
    bool b_out = out6 && b.bytes == *out6;
    if (a_out != b_out) return a_out;
    if (a.text.size() != b.text.size()) return a.text.size() < b.text.size();
    return a.text < b.text;
  });
  std::vector<std::string> result;
  for (const auto& c : all) {
    if (static_cast<int>(result.size()) >= limit) break;
    result.push_back(c.text);
  }
  return result;
}

std::map<std::string, std::string> SelectGlobalIPv6InterfaceMap(const InterfacesSnapshot& snap, std::string_view os,
                                                                std::string_view forced, const OutboundAddrs& out) {
  OutboundAddrs o = out;
  if (!base::TrimView(forced).empty()) o = OutboundAddrs{};
  std::map<std::string, std::string> owner;
  CollectGlobalIPv6(filterCandidateInterfaces(snap, os, forced, o), &owner);
  return owner;
}

// Goes through the whole snapshot instead of the filtered candidates, since the filter drops the
// tunnel names this has to find.
std::vector<std::string> TUNProxyInterfaces(const InterfacesSnapshot& snap, std::string_view os) {
  std::vector<std::string> names;
  for (const auto& iface : snap.Interfaces) {
    if (!IsInterfaceUp(iface, os)) continue;
    if (std::any_of(iface.IPv4.begin(), iface.IPv4.end(), [](const IPv4IfAddr& a) { return TUNProxyV4(a.addr); })) {
      names.push_back(iface.Name);
    }
  }
  return names;
}

bool SnapshotHasTUNProxy(const InterfacesSnapshot& snap, std::string_view os) {
  return !TUNProxyInterfaces(snap, os).empty();
}

// ---------------------------------------------------------------------------

namespace {

std::shared_mutex g_bind_mu;
std::string g_bind_interface;  // guarded by g_bind_mu

// Local address of a UDP socket connected (never written to) to dest.
std::optional<IPAddr> LocalAddrTowards(const char* dest) {
  auto ep = UDPEndpoint::Parse(dest);
  if (!ep) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = ep->ToSockaddr(&ss);
  int fd = ::socket(ep->ip.af(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<IPAddr> result;
  // Connecting a UDP socket sends no packet; the kernel only picks a route and with it the source
  // address that getsockname then reports.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    sockaddr_storage local{};
    socklen_t llen = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
      auto l = UDPEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&local), llen);
      if (l) result = l->ip;
    }
  }
  ::close(fd);
  return result;
}

// Each wanted family costs socket probes, so callers ask only for what their selection uses. An
// address that was not found stays unset.
OutboundAddrs Outbound(bool want_v4, bool want_v6) {
  OutboundAddrs o;
  if (want_v4) {
    if (auto s = outboundLANIPv4(); !s.empty()) o.v4 = IPAddr::Parse(s);
  }
  if (want_v6) {
    if (auto s = OutboundIPv6Address(); !s.empty()) o.v6 = IPAddr::Parse(s);
  }
  return o;
}

}  // namespace

void SetBindInterface(std::string_view name) {
  std::unique_lock lock(g_bind_mu);
  // A blank name clears the setting, and ConfiguredBindInterface then goes back to the environment
  // variable.
  g_bind_interface = base::Trim(name);
}

std::string ConfiguredBindInterface() {
  {
    std::shared_lock lock(g_bind_mu);
    // The copy is made under the lock; a reference could be changed by SetBindInterface while in
    // use.
    if (!g_bind_interface.empty()) return g_bind_interface;
  }
  const char* env = std::getenv("OMBRIX_BIND_INTERFACE");
  return env ? base::Trim(env) : std::string();
}

std::string outboundLANIPv4() {
  // The second destination is tried only if the first yields no IPv4 address. The result may
  // belong to a tunnel, so it serves as a hint that the selection functions still check.
  for (const char* dest : {"223.5.5.5:53", "1.1.1.1:53"}) {
    auto ip = LocalAddrTowards(dest);
    if (ip && ip->Unmap().is_v4()) return ip->Unmap().ToString();
  }
  return "";
}

std::string OutboundIPv6Address() {
  for (const char* dest : {"[2400:3200::1]:53", "[2606:4700:4700::1111]:53"}) {
    auto ip = LocalAddrTowards(dest);
    // A source address that is not global is passed over and the next destination is tried.
    if (ip && GlobalV6(*ip)) return ip->ToString();
  }
  return "";
}

std::optional<LANInfo> ActiveLANIPv4() {
  InterfacesSnapshot snap = collectInterfaceSnapshots();
  std::string forced = ConfiguredBindInterface();
  // With a forced interface the IPv6 probe is left out, because SelectLANIPv4 would drop its
  // result anyway.
  OutboundAddrs out = Outbound(true, forced.empty());
  return SelectLANIPv4(snap, CurrentOSName(), forced, out);
}

std::vector<std::string> GlobalIPv6Addresses(int limit) {
  InterfacesSnapshot snap = collectInterfaceSnapshots();
  std::string forced = ConfiguredBindInterface();
  // The mirror image: IPv4 only helps the name filter, while IPv6 still steers the order with a
  // forced interface.
  OutboundAddrs out = Outbound(forced.empty(), true);
  return SelectGlobalIPv6Addresses(snap, CurrentOSName(), forced, out, limit);
}

std::map<std::string, std::string> GlobalIPv6InterfaceMap() {
  InterfacesSnapshot snap = collectInterfaceSnapshots();
  std::string forced = ConfiguredBindInterface();
  OutboundAddrs out = forced.empty() ? Outbound(true, true) : OutboundAddrs{};
  return SelectGlobalIPv6InterfaceMap(snap, CurrentOSName(), forced, out);
}

bool IsTUNProxyActive() { return SnapshotHasTUNProxy(collectInterfaceSnapshots(), CurrentOSName()); }

unsigned InterfaceIndex(std::string_view name) {
  std::string n(base::TrimView(name));
  // IF_NAMESIZE includes the closing NUL, so a name of that length cannot exist. 0 is not a valid
  // index and stands for "not found".
  if (n.empty() || n.size() >= IF_NAMESIZE) return 0;
  return ::if_nametoindex(n.c_str());
}

}  // namespace ombrix::network
