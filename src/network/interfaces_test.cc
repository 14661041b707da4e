/*
 * Runs the address, name and selection rules on made-up data and compares the results with fixed
 * expectations, so almost all of it gives the same outcome on any machine. Address and name rules
 * are checked through tables of texts, many of them sitting just inside or just outside a range.
 * The selection tests build interfaces with Iface and outbound addresses with Out, put them in an
 * InterfacesSnapshot and pass it to the selection functions with an OS name and a forced name. The
 * bind-interface test changes process-wide state and the environment, and resets both before it
 * ends. The last test alone queries the real machine, so it checks only properties that hold
 * whatever the machine has.
 */
#include "network/interfaces.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <initializer_list>

namespace ombrix::network {
namespace {

// ---------------------------------------------------------------------------
// Address classes

TEST(AddressClasses, Table) {
  struct Case {
    const char* ip;
    bool priv, priv_lo, cgnat, linklocal, tunproxy, nonpublic;
  } cases[] = {
      {"10.0.0.1", true, true, false, false, false, true},
      {"10.255.255.255", true, true, false, false, false, true},
      {"172.16.0.0", true, true, false, false, false, true},
      {"172.31.255.255", true, true, false, false, false, true},
      {"172.32.0.1", false, false, false, false, false, false},
      {"172.15.255.255", false, false, false, false, false, false},
      {"192.168.0.1", true, true, false, false, false, true},
      {"192.169.0.1", false, false, false, false, false, false},
      {"127.0.0.1", false, true, false, false, false, true},
      {"100.64.0.0", false, false, true, false, false, true},
      {"100.127.255.255", false, false, true, false, false, true},
      {"100.128.0.0", false, false, false, false, false, false},
      {"100.63.255.255", false, false, false, false, false, false},
      {"169.254.1.1", false, false, false, true, false, true},
      {"169.255.0.1", false, false, false, false, false, false},
      {"198.18.0.1", false, false, false, false, true, false},
      {"198.19.255.255", false, false, false, false, true, false},
      {"198.20.0.0", false, false, false, false, false, false},
      {"198.17.255.255", false, false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false, false},
      // IPv4-mapped forms count as IPv4.
      {"::ffff:192.168.1.1", true, true, false, false, false, true},
      {"::ffff:198.18.3.4", false, false, false, false, true, false},
      // Everything else is false, including texts that loose parsers take.
      {"010.0.0.1", false, false, false, false, false, false},
      {"0xa.0.0.1", false, false, false, false, false, false},
      {"192.168.1", false, false, false, false, false, false},
      {" 192.168.1.1", false, false, false, false, false, false},
      {"192.168.1.1 ", false, false, false, false, false, false},
      {"fd00::1", false, false, false, false, false, false},
      {"", false, false, false, false, false, false},
  };
  // Each message ends with the address, since a failed expectation does not stop the loop and
  // several rows can fail in one run.
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrivateLANIPv4(c.ip, false), c.priv) << c.ip;
    EXPECT_EQ(IsPrivateLANIPv4(c.ip, true), c.priv_lo) << c.ip;
    EXPECT_EQ(IsCGNATIPv4(c.ip), c.cgnat) << c.ip;
    EXPECT_EQ(IsLinkLocalIPv4(c.ip), c.linklocal) << c.ip;
    EXPECT_EQ(IsTUNProxyIPv4(c.ip), c.tunproxy) << c.ip;
    EXPECT_EQ(IsNonPublicIPv4(c.ip), c.nonpublic) << c.ip;
    // The parsed-value forms agree with the text forms.
    if (auto ip = IPAddr::Parse(c.ip)) {
      // Only rows that parse get here, so the malformed texts are covered by the text forms alone.
      // The row fd00::1 does parse, and shows that a parsed IPv6 value that is not IPv4-mapped is
      // false as well.
      EXPECT_EQ(IsPrivateLANIPv4(*ip, true), c.priv_lo) << c.ip;
      EXPECT_EQ(IsNonPublicIPv4(*ip), c.nonpublic) << c.ip;
      EXPECT_EQ(IsTUNProxyIPv4(*ip), c.tunproxy) << c.ip;
    }
  }
}

TEST(AddressClasses, GlobalUnicastIPv6AndPrefix64) {
  struct Case {
    const char* ip;
    bool global;
    bool has_prefix;
    uint64_t prefix;
  } cases[] = {
      {"2001:db8::1", true, true, 0x20010db800000000ull},
      {"2400:cb00:1:2:3:4:5:6", true, true, 0x2400cb0000010002ull},
      {"3fff:ffff::1", true, true, 0x3fffffff00000000ull},
      {"4000::1", false, true, 0x4000000000000000ull},
      {"1fff::1", false, true, 0x1fff000000000000ull},
      {"fe80::1", false, true, 0xfe80000000000000ull},
      {"fd12:3456::1", false, true, 0xfd12345600000000ull},
      {"::1", false, true, 0},
      {"2001:db8::1%eth0", false, false, 0},
      {"::ffff:32.1.2.3", false, false, 0},
      {"32.1.2.3", false, false, 0},
      {"2001:db8::g", false, false, 0},
      {"", false, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsGlobalUnicastIPv6(c.ip), c.global) << c.ip;
    auto p = IPv6Prefix64(c.ip);
    EXPECT_EQ(p.has_value(), c.has_prefix) << c.ip;
    // An empty result must not be dereferenced; a mismatch in presence has already been reported
    // by the line above.
    if (p && c.has_prefix) {
      EXPECT_EQ(*p, c.prefix) << c.ip;
    }
  }
}

// ---------------------------------------------------------------------------
// LANInfo

TEST(LANInfo, KeepsTheRealNetmask) {
  struct Case {
    IPv4Bytes ip;
    std::optional<IPv4Bytes> mask;
    const char *netmask, *prefix24;
    int plen;
    const char *subnet, *broadcast;
  } cases[] = {
      {{192, 168, 1, 10}, IPv4Bytes{255, 255, 255, 0}, "255.255.255.0", "192.168.1", 24, "192.168.1.0",
       "192.168.1.255"},
      {{10, 0, 5, 9}, IPv4Bytes{255, 255, 252, 0}, "255.255.252.0", "10.0.5", 22, "10.0.4.0", "10.0.7.255"},
      {{172, 16, 3, 200}, IPv4Bytes{255, 255, 0, 0}, "255.255.0.0", "172.16.3", 16, "172.16.0.0",
       "172.16.255.255"},
      {{192, 168, 7, 130}, IPv4Bytes{255, 255, 255, 128}, "255.255.255.128", "192.168.7", 25, "192.168.7.128",
       "192.168.7.255"},
      // No IPv4 mask, or a mask that is not a prefix: the /24 default.
      {{192, 168, 2, 3}, std::nullopt, "255.255.255.0", "192.168.2", 24, "192.168.2.0", "192.168.2.255"},
      {{192, 168, 2, 3}, IPv4Bytes{255, 0, 255, 0}, "255.255.255.0", "192.168.2", 24, "192.168.2.0",
       "192.168.2.255"},
  };
  for (const auto& c : cases) {
    LANInfo l = MakeLANInfo("eth0", c.ip, c.mask);
    EXPECT_EQ(l.Interface, "eth0");
    EXPECT_EQ(l.IP, FormatIPv4(c.ip));
    EXPECT_EQ(l.Netmask, c.netmask) << l.IP;
    EXPECT_EQ(l.SubnetPrefix24, c.prefix24) << l.IP;
    EXPECT_EQ(l.PrefixLength, c.plen) << l.IP;
    EXPECT_EQ(l.Subnet, c.subnet) << l.IP;
    EXPECT_EQ(l.Broadcast, c.broadcast) << l.IP;
  }
  LANInfo wide = MakeLANInfo("eth0", {10, 0, 5, 9}, IPv4Bytes{255, 255, 252, 0});
  EXPECT_TRUE(wide.SubnetContains("10.0.4.1"));
  EXPECT_TRUE(wide.SubnetContains("10.0.7.254"));
  EXPECT_FALSE(wide.SubnetContains("10.0.8.1"));
  EXPECT_FALSE(wide.SubnetContains("010.0.4.1"));
  // Here the subnet is smaller than a /24: 5 & 128 is 0 and 200 & 128 is 128, so only the second
  // address shares the network 192.168.7.128.
  LANInfo narrow = MakeLANInfo("eth0", {192, 168, 7, 130}, IPv4Bytes{255, 255, 255, 128});
  EXPECT_FALSE(narrow.SubnetContains("192.168.7.5"));
  EXPECT_TRUE(narrow.SubnetContains("192.168.7.200"));
}

// ---------------------------------------------------------------------------
// Name rules

TEST(InterfaceNames, Table) {
  // Both predicates run on every row, so a name expected in one list is also shown to be absent
  // from the other. The wg rows require digits up to the end of the name, which leaves out wg, wgx
  // and wg0a, and zt needs something after it. The br- rows need at least six hex digits, so an
  // ordinary LAN bridge such as br-lan or br0 is not taken for a Docker one. An empty name counts
  // as both kinds.
  struct Case {
    const char* name;
    const char* os;
    bool vpn;
    bool virt;
  } cases[] = {
      {"en0", "darwin", false, false},
      {"utun4", "darwin", true, false},
      {"bridge100", "darwin", false, true},
      {"bridge0", "linux", false, false},  // only macOS names its VM bridges "bridge*"
      {"awdl0", "darwin", true, false},
      {"llw0", "darwin", true, false},
      {"wg0", "linux", true, false},
      {"wg12", "linux", true, false},
      {"wgx", "linux", false, false},
      {"wg", "linux", false, false},
      {"wg0a", "linux", false, false},
      {"br-0123456789ab", "linux", false, true},
      {"br-abcdef", "linux", false, true},
      {"br-abcde", "linux", false, false},
      {"br-lan", "linux", false, false},
      {"BR-0123456789AB", "linux", false, true},
      {"docker0", "linux", false, true},
      {"veth1a2b3c", "linux", false, true},
      {"virbr0", "linux", false, true},
      {"vnet3", "linux", false, true},
      {"lxcbr0", "linux", false, true},
      {"cali12ab34cd", "linux", false, true},
      {"tun0", "linux", true, false},
      {"tap1", "linux", true, false},
      {"tailscale0", "linux", true, false},
      {"ztabcdef12", "linux", true, false},
      {"zt", "linux", false, false},
      {"ppp0", "linux", true, false},
      {"nordlynx", "linux", true, false},
      {"eth0", "linux", false, false},
      {"enp3s0", "linux", false, false},
      {"wlan0", "linux", false, false},
      {"wlp2s0", "linux", false, false},
      {"br0", "linux", false, false},
      {" Utun2 ", "darwin", true, false},  // trimmed and lower-cased
      {"", "linux", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isVPNOrTunnelInterfaceName(c.name, c.os), c.vpn) << '"' << c.name << "\" " << c.os;
    EXPECT_EQ(isVirtualBridgeOrHypervisorInterfaceName(c.name, c.os), c.virt) << '"' << c.name << "\" " << c.os;
  }
  EXPECT_TRUE(isDockerBridgeName("br-0123456789ab"));
  // There are six characters after the prefix, but g is not a hex digit, so length alone is not
  // enough. The next line shows that the prefix must stand at the very start of the name.
  EXPECT_FALSE(isDockerBridgeName("br-01234g"));
  EXPECT_FALSE(isDockerBridgeName("xbr-0123456"));
}

// ---------------------------------------------------------------------------
// Selection over made-up machines

InterfaceSnapshot Iface(const char* name, std::initializer_list<const char*> v4,
                        std::initializer_list<std::pair<const char*, uint32_t>> v6 = {}, bool up = true,
                        bool running = true, bool loopback = false) {
  // Index and PointToPoint keep their defaults of 0 and false, so no case built here exercises
  // them.
  InterfaceSnapshot s;
  s.Name = name;
  s.Up = up;
  s.Running = running;
  s.Loopback = loopback;
  for (const char* cidr : v4) {
    std::string t = cidr;
    IPv4IfAddr a;
    // Without a slash, find returns npos, substr then takes the whole text, and the netmask stays
    // empty. That is how a case describes an interface that reports no mask.
    size_t slash = t.find('/');
    // The parse result is dereferenced unchecked, so the literals passed in must be valid dotted
    // quads; the IPv6 texts further down have the same precondition.
    a.addr = *ParseIPv4(t.substr(0, slash));
    if (slash != std::string::npos) {
      int bits = std::stoi(t.substr(slash + 1));
      // For /22 the shift is 10, which gives 0xFFFFFC00, or 255.255.252.0. Zero bits need their
      // own branch because shifting a 32-bit value by 32 is undefined in C++. The length must lie
      // in 0..32.
      a.netmask = IPv4FromU32(bits == 0 ? 0 : ~uint32_t{0} << (32 - bits));
    }
    s.IPv4.push_back(a);
  }
  for (const auto& [text, flags] : v6) s.IPv6.push_back({*ParseIPv6(text), flags, 64});
  return s;
}

// A null pointer leaves that family empty, which stands for a machine without an outbound address
// of that kind.
OutboundAddrs Out(const char* v4, const char* v6 = nullptr) {
  OutboundAddrs o;
  if (v4) o.v4 = IPAddr::Parse(v4);
  if (v6) o.v6 = IPAddr::Parse(v6);
  return o;
}

// An empty string in default_route means no default route, and in forced it means no forced
// interface. Both are turned into string types, so they must not be null. want_ip is read only
// when want_iface is set.
struct LANCase {
  const char* what;
  const char* os;
  std::vector<InterfaceSnapshot> ifaces;
  const char* default_route;  // IPv4 default-route interface
  const char* forced;
  OutboundAddrs out;
  const char* want_iface;  // nullptr: no LAN
  const char* want_ip;
};

TEST(SelectLANIPv4, Cases) {
  // The rows also settle which rule wins when several apply. Being down beats holding the outbound
  // address: eth0 without carrier loses to wlan0 on Linux. Carrying the outbound address or the
  // default route beats a virtual-looking name, as with bridge0 and veth0. A forced name beats
  // both the outbound address and the tunnel names, but not the up and loopback checks, and it
  // never falls back to another interface. Loopback stays out even when it holds a private address
  // such as 10.9.9.9.
  const LANCase cases[] = {
      {"macOS proxy tunnel and VM bridge are skipped",
       "darwin",
       {Iface("en0", {"192.168.1.10/24"}), Iface("utun4", {"198.18.0.1/16"}), Iface("bridge100", {"192.168.2.1/24"})},
       "",
       "",
       Out("192.168.1.10"),
       "en0",
       "192.168.1.10"},
      {"the same on Linux: tun and docker bridges are skipped",
       "linux",
       {Iface("docker0", {"172.17.0.1/16"}), Iface("tun0", {"198.18.0.1/16"}), Iface("br-0a1b2c3d4e5f", {"172.18.0.1/16"}),
        Iface("veth9f8e7d", {"10.200.0.1/24"}), Iface("virbr0", {"192.168.122.1/24"}), Iface("wg0", {"10.8.0.2/24"}),
        Iface("eth0", {"192.168.1.10/24"})},
       "eth0",
       "",
       Out("192.168.1.10"),
       "eth0",
       "192.168.1.10"},
      {"a macOS bridge holding the outbound address is the uplink",
       "darwin",
       {Iface("bridge0", {"192.168.1.20/24"}), Iface("en0", {})},
       "",
       "",
       Out("192.168.1.20"),
       "bridge0",
       "192.168.1.20"},
      {"a Linux veth carrying the default route is the uplink (containers)",
       "linux",
       {Iface("veth0", {"10.1.0.2/24"}), Iface("docker0", {"172.17.0.1/16"})},
       "veth0",
       "",
       Out(nullptr),
       "veth0",
       "10.1.0.2"},
      {"no default route and no outbound address: first private address in name order",
       "linux",
       {Iface("eth1", {"10.0.0.5/8"}), Iface("eth0", {"192.168.1.10/24"})},
       "",
       "",
       Out(nullptr),
       "eth0",
       "192.168.1.10"},
      {"the outbound address wins over name order",
       "linux",
       {Iface("eth0", {"192.168.1.10/24"}), Iface("eth1", {"10.0.0.5/8"})},
       "eth1",
       "",
       Out("10.0.0.5"),
       "eth1",
       "10.0.0.5"},
      {"link-local, CGNAT, proxy-range and public addresses are passed over",
       "linux",
       {Iface("eth0", {"169.254.3.3/16", "100.64.0.5/10", "198.18.1.1/15", "203.0.113.9/24", "192.168.5.5/24"})},
       "",
       "",
       Out(nullptr),
       "eth0",
       "192.168.5.5"},
      {"Linux: up without carrier (not running) is down",
       "linux",
       {Iface("eth0", {"192.168.1.10/24"}, {}, true, false), Iface("wlan0", {"192.168.1.11/24"})},
       "",
       "",
       Out("192.168.1.10"),
       "wlan0",
       "192.168.1.11"},
      {"macOS: up is enough",
       "darwin",
       {Iface("en0", {"192.168.1.10/24"}, {}, true, false)},
       "",
       "",
       Out(nullptr),
       "en0",
       "192.168.1.10"},
      {"loopback and down interfaces are skipped",
       "linux",
       {Iface("lo", {"127.0.0.1/8", "10.9.9.9/32"}, {}, true, true, true), Iface("eth0", {"10.0.0.2/24"}, {}, false)},
       "",
       "",
       Out(nullptr),
       nullptr,
       nullptr},
      {"forced name, exact",
       "linux",
       {Iface("eth0", {"192.168.1.10/24"}), Iface("eth1", {"10.0.0.5/8"})},
       "eth0",
       "eth1",
       Out("192.168.1.10"),
       "eth1",
       "10.0.0.5"},
      {"forced name in other case still matches",
       "darwin",
       {Iface("en0", {"192.168.1.10/24"}), Iface("en1", {"10.0.0.5/8"})},
       "",
       "EN0",
       Out(nullptr),
       "en0",
       "192.168.1.10"},
      {"forced name even when it looks like a tunnel",
       "linux",
       {Iface("eth0", {"192.168.1.10/24"}), Iface("tun0", {"10.8.0.2/24"})},
       "eth0",
       "tun0",
       Out("192.168.1.10"),
       "tun0",
       "10.8.0.2"},
      {"forced name that does not exist: no fallback",
       "linux",
       {Iface("eth0", {"192.168.1.10/24"})},
       "eth0",
       "bridge0",
       Out("192.168.1.10"),
       nullptr,
       nullptr},
      {"forced name that is down: no LAN",
       "linux",
       {Iface("eth0", {"192.168.1.10/24"}), Iface("eth1", {"10.0.0.5/8"}, {}, true, false)},
       "eth0",
       "eth1",
       Out("192.168.1.10"),
       nullptr,
       nullptr},
      {"forced loopback: no LAN",
       "linux",
       {Iface("lo", {"127.0.0.1/8"}, {}, true, true, true)},
       "",
       "lo",
       Out(nullptr),
       nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    InterfacesSnapshot snap;
    snap.Interfaces = c.ifaces;
    // Only the IPv4 route is filled in; the IPv6 one stays empty and so cannot mark an interface
    // as the uplink.
    snap.DefaultRouteV4Interface = c.default_route;
    auto lan = SelectLANIPv4(snap, c.os, c.forced, c.out);
    if (!c.want_iface) {
      EXPECT_FALSE(lan) << c.what << ": got " << (lan ? lan->Interface : "");
      // The rest of the body dereferences lan and compares with want_ip, which is null in these
      // rows.
      continue;
    }
    // This must be an ASSERT, because the next lines dereference lan. A failure leaves the whole
    // test, so the rows after it are not run.
    ASSERT_TRUE(lan) << c.what;
    EXPECT_EQ(lan->Interface, c.want_iface) << c.what;
    EXPECT_EQ(lan->IP, c.want_ip) << c.what;
  }
}

TEST(SelectLANIPv4, CarriesTheInterfaceNetmask) {
  InterfacesSnapshot snap;
  // eth0 gets a /22 mask and eth1 none, so one snapshot covers both a reported mask and the
  // default.
  snap.Interfaces = {Iface("eth0", {"10.0.5.9/22"}), Iface("eth1", {"192.168.3.4"})};
  auto lan = SelectLANIPv4(snap, "linux", "", Out("10.0.5.9"));
  ASSERT_TRUE(lan);
  EXPECT_EQ(lan->Netmask, "255.255.252.0");
  EXPECT_EQ(lan->Broadcast, "10.0.7.255");
  EXPECT_EQ(lan->SubnetPrefix24, "10.0.5");
  // Forcing eth1 switches the result away from eth0, which was chosen before through its outbound
  // address.
  lan = SelectLANIPv4(snap, "linux", "eth1", {});
  ASSERT_TRUE(lan);
  EXPECT_EQ(lan->Netmask, "255.255.255.0");  // no mask reported
}

TEST(FilterCandidateInterfaces, SortedByNameAndUnique) {
  InterfacesSnapshot snap;
  // The names are deliberately out of order. Byte order puts upper case first, so Eth0 comes
  // before eth0 and both are kept as separate interfaces. docker0 is dropped by its name, whereas
  // having no addresses does not exclude an interface at this stage.
  snap.Interfaces = {Iface("wlan0", {}), Iface("eth1", {}), Iface("Eth0", {}), Iface("eth0", {}), Iface("docker0", {})};
  auto c = filterCandidateInterfaces(snap, "linux", "", {});
  std::vector<std::string> names;
  for (const auto& i : c) names.push_back(i.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Eth0", "eth0", "eth1", "wlan0"}));
  // Exact match wins over a case-insensitive one listed earlier.
  c = filterCandidateInterfaces(snap, "linux", "eth0", {});
  // The size check has to stop the test on failure, since c[0] on an empty vector is undefined.
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].Name, "eth0");
  // No interface is spelled ETH1, so the match that ignores case applies.
  c = filterCandidateInterfaces(snap, "linux", "ETH1", {});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].Name, "eth1");
}

TEST(SelectGlobalIPv6, FlagFilteringOrderPrefixAndLimit) {
  InterfacesSnapshot snap;
  // One address carries each flag. The mask kIn6FlagsUnusable is 0x801F, which covers 0x8000 and
  // the five lowest bits but not the temporary bit 0x80, so ::dead:beef survives and is merely
  // ranked last. fe80::1 and fd00::1 have no flags but lie outside 2000::/3, and the address on
  // tun0 goes because its interface is skipped by name.
  snap.Interfaces = {
      Iface("eth0", {"192.168.1.10/24"},
            {{"2001:db8:1::abcd", 0},
             {"2001:db8:1::1", 0},
             {"2001:db8:1::dead:beef", kIn6FlagTemporary},
             {"2001:db8:1::2", kIn6FlagDeprecated},
             {"2001:db8:1::3", kIn6FlagTentative},
             {"2001:db8:1::4", kIn6FlagDuplicated},
             {"2001:db8:1::5", kIn6FlagDetached},
             {"2001:db8:1::6", kIn6FlagAnycast},
             {"2001:db8:1::7", kIn6FlagNoPrefix},
             {"fe80::1", 0},
             {"fd00::1", 0}}),
      Iface("tun0", {}, {{"2001:db8:9::1", 0}}),
  };
  // No outbound address: every usable global address, stable first, then
  // shorter text, then byte order.
  auto got = SelectGlobalIPv6Addresses(snap, "linux", "", {}, 6);
  EXPECT_EQ(got, (std::vector<std::string>{"2001:db8:1::1", "2001:db8:1::abcd", "2001:db8:1::dead:beef"}));
  // The outbound address comes first among the stable ones.
  got = SelectGlobalIPv6Addresses(snap, "linux", "", Out(nullptr, "2001:db8:1::abcd"), 6);
  // ::abcd moves ahead of the shorter ::1 only because it is the outbound address. All three share
  // the first 64 bits, so filtering by the outbound prefix removes nothing here.
  EXPECT_EQ(got, (std::vector<std::string>{"2001:db8:1::abcd", "2001:db8:1::1", "2001:db8:1::dead:beef"}));
  // Limit; below 1 means 6.
  EXPECT_EQ(SelectGlobalIPv6Addresses(snap, "linux", "", {}, 1), (std::vector<std::string>{"2001:db8:1::1"}));
  // A limit of 0 is read as 6, which is more than the three usable addresses, so none is cut off.
  EXPECT_EQ(SelectGlobalIPv6Addresses(snap, "linux", "", {}, 0).size(), 3u);
}

TEST(SelectGlobalIPv6, OutboundPrefixKeepsOnlyItsAddresses) {
  InterfacesSnapshot snap;
  // The third group differs, so the a and b addresses fall in different /64 prefixes, and b is
  // present on both interfaces.
  snap.Interfaces = {Iface("eth0", {}, {{"2001:db8:a::1", 0}, {"2001:db8:b::1", 0}, {"2001:db8:a::2", 0}}),
                     Iface("eth1", {}, {{"2001:db8:b::2", 0}})};
  // The outbound address selects the a prefix, which drops b::1 although it sits on the same
  // interface as the outbound address. Within the prefix, a::2 precedes a::1 because it is the
  // outbound one.
  auto got = SelectGlobalIPv6Addresses(snap, "linux", "", Out(nullptr, "2001:db8:a::2"), 6);
  EXPECT_EQ(got, (std::vector<std::string>{"2001:db8:a::2", "2001:db8:a::1"}));
  // An outbound address in a prefix nobody holds filters nothing.
  got = SelectGlobalIPv6Addresses(snap, "linux", "", Out(nullptr, "2001:db8:c::9"), 6);
  // Were the filter applied strictly, the result would be empty; instead all three addresses of
  // eth0 and the one of eth1 remain.
  EXPECT_EQ(got.size(), 4u);
}

TEST(SelectGlobalIPv6, AddressOnSeveralInterfaces) {
  InterfacesSnapshot snap;
  // eth1 is listed first on purpose, so that a result depending on the system's order would show
  // up. ::5 appears on both interfaces but must be reported once.
  snap.Interfaces = {Iface("eth1", {}, {{"2001:db8::5", kIn6FlagTemporary}, {"2001:db8::77", kIn6FlagTemporary}}),
                     Iface("eth0", {}, {{"2001:db8::5", 0}, {"2001:db8::66", 0}})};
  // ::5 is temporary on eth1 only, so it counts as stable; ::77 stays temporary.
  auto got = SelectGlobalIPv6Addresses(snap, "linux", "", {}, 6);
  // ::66 precedes ::77 because it is stable, and ::5 precedes ::66 because its text is shorter.
  EXPECT_EQ(got, (std::vector<std::string>{"2001:db8::5", "2001:db8::66", "2001:db8::77"}));
  auto map = SelectGlobalIPv6InterfaceMap(snap, "linux", "", {});
  // The map holds one interface per address, and the shared ::5 goes to eth0 although eth1 comes
  // first in the snapshot.
  EXPECT_EQ(map, (std::map<std::string, std::string>{
                     {"2001:db8::5", "eth0"}, {"2001:db8::66", "eth0"}, {"2001:db8::77", "eth1"}}));
  // Forced: only that interface's addresses.
  EXPECT_EQ(SelectGlobalIPv6Addresses(snap, "linux", "eth1", {}, 6),
            (std::vector<std::string>{"2001:db8::5", "2001:db8::77"}));
  // With eth1 forced, the shared address is attributed to eth1 instead. A missing key would make
  // at() throw, which fails the test.
  EXPECT_EQ(SelectGlobalIPv6InterfaceMap(snap, "linux", "eth1", {}).at("2001:db8::5"), "eth1");
  // An unknown forced name gives an empty list rather than the addresses of the other interfaces.
  EXPECT_TRUE(SelectGlobalIPv6Addresses(snap, "linux", "eth9", {}, 6).empty());
}

TEST(TUNProxy, NeedsAnUpInterfaceInTheProxyRange) {
  struct Case {
    const char* what;
    const char* os;
    InterfaceSnapshot iface;
    bool want;
  } cases[] = {
      {"tun with proxy address", "linux", Iface("tun0", {"198.18.0.1/15"}), true},
      {"any name counts", "linux", Iface("Meta", {"198.19.255.1/30"}), true},
      {"Linux tun without its process (no carrier)", "linux", Iface("tun0", {"198.18.0.1/15"}, {}, true, false),
       false},
      {"macOS utun up", "darwin", Iface("utun3", {"198.18.0.1/15"}, {}, true, false), true},
      {"down", "linux", Iface("tun0", {"198.18.0.1/15"}, {}, false, false), false},
      {"outside the range", "linux", Iface("tun0", {"198.20.0.1/16"}), false},
  };
  for (const auto& c : cases) {
    InterfacesSnapshot snap;
    // eth0 is up in every case but has an address outside the range, so it must never add to the
    // count checked below.
    snap.Interfaces = {Iface("eth0", {"192.168.1.2/24"}), c.iface};
    EXPECT_EQ(SnapshotHasTUNProxy(snap, c.os), c.want) << c.what;
    auto names = TUNProxyInterfaces(snap, c.os);
    EXPECT_EQ(names.size(), c.want ? 1u : 0u) << c.what;
  }
}

TEST(BindInterface, ForcedNameAndEnvironmentFallback) {
  // The forced name takes precedence over the environment, so one left by earlier code would hide
  // the variable. Clearing it first makes the fallback visible.
  SetBindInterface("");
  ::setenv("OMBRIX_BIND_INTERFACE", "  en7 ", 1);
  EXPECT_EQ(ConfiguredBindInterface(), "en7");
  // The variable is still set at this point, so the next check proves that the explicit name wins
  // as well as that the spaces and the tab are trimmed.
  SetBindInterface("  eth3\t");
  EXPECT_EQ(ConfiguredBindInterface(), "eth3");
  // Both sources must be cleared, since either one alone would still supply a name. They belong to
  // the whole process, and anything left here would carry over into tests that run later.
  SetBindInterface("");
  ::unsetenv("OMBRIX_BIND_INTERFACE");
  EXPECT_EQ(ConfiguredBindInterface(), "");
}

TEST(SystemQueries, LoopbackIsNeverTheLAN) {
  // Whatever this machine has, the queries answer without crashing and the
  // snapshot lists the loopback interface as such.
  InterfacesSnapshot snap = collectInterfaceSnapshots();
  bool saw_lo = false;
  for (const auto& i : snap.Interfaces) saw_lo = saw_lo || i.Loopback;
  EXPECT_TRUE(saw_lo);
  // A machine without a private IPv4 address gives no LAN, which is a valid result, so the check
  // applies only when there is one.
  if (auto lan = ActiveLANIPv4()) {
    EXPECT_NE(lan->Interface, "lo");
  }
  // An empty list passes, since a host may have no global IPv6. The check also requires each text
  // to come without a zone, because IsGlobalUnicastIPv6 rejects one.
  for (const auto& a : GlobalIPv6Addresses(6)) EXPECT_TRUE(IsGlobalUnicastIPv6(a)) << a;
}

}  // namespace
}  // namespace ombrix::network
