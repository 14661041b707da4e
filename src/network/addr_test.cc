/*
 * Checks the address types by feeding texts and kernel addresses in and comparing what comes back
 * out. Tables of accepted and refused spellings drive the parsers, and an accepted text is also
 * formatted again, so parser and printer have to agree. The endpoint tests also pass values
 * through sockaddr form, including the switch between IPv4 and IPv4-mapped IPv6. The rest covers
 * equality, hash and order, which containers rely on, and the bounds of a port.
 */
#include "network/addr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <unordered_set>

namespace ombrix::network {
namespace {

// want is compared only when ok is true, so the refused rows leave it zeroed.
struct IPv4Case {
  const char* text;
  bool ok;
  IPv4Bytes want;
};

TEST(ParseIPv4, FollowsInetPtonRules) {
  const IPv4Case cases[] = {
      {"1.2.3.4", true, {1, 2, 3, 4}},
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"192.168.1.10", true, {192, 168, 1, 10}},
      {"10.0.0.0", true, {10, 0, 0, 0}},
      // Octal-looking, hex, short, padded and out-of-range forms that
      // inet_aton would take and inet_pton refuses.
      {"010.1.1.1", false, {}},
      {"1.2.3.04", false, {}},
      {"00.1.1.1", false, {}},
      {"0x7f.0.0.1", false, {}},
      {"0x7f000001", false, {}},
      {"2130706433", false, {}},
      {"1.2.3", false, {}},
      {"1.2", false, {}},
      {"1.2.3.4.5", false, {}},
      {" 1.2.3.4", false, {}},
      {"1.2.3.4 ", false, {}},
      {"1.2.3.4\n", false, {}},
      {"1. 2.3.4", false, {}},
      {"256.1.1.1", false, {}},
      {"1.2.3.256", false, {}},
      {"1000.1.1.1", false, {}},
      {"+1.2.3.4", false, {}},
      {"-1.2.3.4", false, {}},
      {"1..3.4", false, {}},
      {"1.2.3.", false, {}},
      {".1.2.3", false, {}},
      {"", false, {}},
      {"::ffff:1.2.3.4", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseIPv4(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << '"' << c.text << '"';
    // A text accepted against the table has already failed the check above; comparing it with the
    // zeroed want would only add noise.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
      // Comparing with the input itself works because the strict rules leave one spelling per
      // address: no padding, no short form.
      EXPECT_EQ(FormatIPv4(*got), c.text);
    }
  }
}

TEST(ParseIPv4, EmbeddedNulIsRefused) {
  // The length 8 counts the seven visible characters plus the NUL. Without it the string would end
  // at the NUL and the test would parse a good address.
  std::string s("1.2.3.4\0", 8);
  EXPECT_FALSE(ParseIPv4(s));
}

TEST(ParseIPv6, StrictTextNoZone) {
  struct Case {
    const char* text;
    bool ok;
    // The expected output, which differs from the input where that has capitals or spelled-out
    // zero groups. Null in refused rows, where it is not read.
    const char* canonical;
  } cases[] = {
      {"::1", true, "::1"},
      {"2001:db8::1", true, "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", true, "2001:db8::1"},
      {"::ffff:192.168.1.1", true, "::ffff:192.168.1.1"},
      {"::ffff:010.1.1.1", false, nullptr},  // the IPv4 tail is strict too
      {"fe80::1%eth0", false, nullptr},
      {" ::1", false, nullptr},
      {"::1 ", false, nullptr},
      {"2001:db8::1::2", false, nullptr},
      {"1.2.3.4", false, nullptr},
      {"", false, nullptr},
      {"[::1]", false, nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseIPv6(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got && c.ok) {
      EXPECT_EQ(FormatIPv6(*got), c.canonical);
    }
  }
}

TEST(IPAddr, ParseFamiliesMappingAndOrder) {
  auto v4 = IPAddr::Parse("192.168.1.2");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->is_v4());
  // The first octet lands in the highest byte: 192 is C0, 168 is A8, then 01 and 02.
  EXPECT_EQ(v4->v4_u32(), 0xC0A80102u);
  EXPECT_EQ(v4->ToString(), "192.168.1.2");

  auto mapped = IPAddr::Parse("::ffff:192.168.1.2");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->is_v6());
  EXPECT_TRUE(mapped->IsV4Mapped());
  EXPECT_NE(*mapped, *v4);               // different families stay different values
  EXPECT_EQ(mapped->Unmap(), *v4);
  // v6() turns the IPv4 address into its mapped bytes, so wrapping them again must give the same
  // value as parsing the mapped text.
  EXPECT_EQ(IPAddr::V6(v4->v6()), *mapped);
  EXPECT_EQ(v4->Unmap(), *v4);

  EXPECT_FALSE(IPAddr::Parse("010.0.0.1"));
  EXPECT_FALSE(IPAddr::Parse("fe80::1%1"));
  EXPECT_FALSE(IPAddr().valid());
  EXPECT_EQ(IPAddr().ToString(), "");

  EXPECT_TRUE(IPAddr::Parse("127.9.9.9")->IsLoopback());
  EXPECT_TRUE(IPAddr::Parse("::1")->IsLoopback());
  EXPECT_FALSE(IPAddr::Parse("::2")->IsLoopback());
  EXPECT_TRUE(IPAddr::Parse("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(IPAddr::Parse("::")->IsUnspecified());
  EXPECT_FALSE(IPAddr().IsUnspecified());

  // invalid < IPv4 < IPv6
  EXPECT_LT(IPAddr(), *v4);
  // By bytes alone :: would come first, since it is all zeros and the other starts with 192. The
  // family has to be compared before the bytes.
  EXPECT_LT(*v4, *IPAddr::Parse("::"));
  EXPECT_LT(*IPAddr::Parse("10.0.0.1"), *IPAddr::Parse("10.0.0.2"));
}

TEST(UDPEndpoint, ParseAndPrint) {
  struct Case {
    const char* text;
    bool ok;
    // Null in an accepted row means the printed form depends on the interfaces of the machine; the
    // port and the reparse are still checked.
    const char* printed;
    uint16_t port;
  } cases[] = {
      {"192.168.1.5:9302", true, "192.168.1.5:9302", 9302},
      {"0.0.0.0:0", true, "0.0.0.0:0", 0},
      {"1.2.3.4:65535", true, "1.2.3.4:65535", 65535},
      {"[2001:db8::1]:49295", true, "[2001:db8::1]:49295", 49295},
      {"[::1]:1", true, "[::1]:1", 1},
      {"[fe80::1%1]:5", true, nullptr, 5},  // zone by number (printed as a name when one exists)
      {"1.2.3.4:65536", false, nullptr, 0},
      {"1.2.3.4:", false, nullptr, 0},
      {"1.2.3.4:+80", false, nullptr, 0},
      {"1.2.3.4: 80", false, nullptr, 0},
      {"1.2.3.4:123456", false, nullptr, 0},
      {"01.2.3.4:80", false, nullptr, 0},
      {"1.2.3.4", false, nullptr, 0},
      {"2001:db8::1:80", false, nullptr, 0},  // IPv6 needs brackets
      {"[2001:db8::1]80", false, nullptr, 0},
      {"[2001:db8::1]:", false, nullptr, 0},
      {"[2001:db8::1", false, nullptr, 0},
      {"[fe80::1%]:5", false, nullptr, 0},
      {"[fe80::1%no-such-if0]:5", false, nullptr, 0},
      {"host.example:80", false, nullptr, 0},
  };
  for (const auto& c : cases) {
    auto ep = UDPEndpoint::Parse(c.text);
    EXPECT_EQ(ep.has_value(), c.ok) << c.text;
    if (!ep || !c.ok) continue;
    EXPECT_EQ(ep->port, c.port) << c.text;
    if (c.printed) {
      EXPECT_EQ(ep->ToString(), c.printed);
    }
    // Equality includes scope_id, so for the zone row the printed interface name or number has to
    // lead back to the same index.
    EXPECT_EQ(UDPEndpoint::Parse(ep->ToString()), ep) << "reparse of " << ep->ToString();
  }
  EXPECT_EQ(UDPEndpoint().ToString(), "");
}

TEST(UDPEndpoint, SockaddrRoundTripAndFamilyAdaptation) {
  for (const char* text : {"10.1.2.3:80", "[2001:db8::42]:443", "[fe80::1%1]:7"}) {
    auto ep = UDPEndpoint::Parse(text);
    ASSERT_TRUE(ep) << text;
    sockaddr_storage ss{};
    socklen_t len = ep->ToSockaddr(&ss);
    ASSERT_GT(len, 0u) << text;
    EXPECT_EQ(UDPEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len), ep) << text;
  }
  // An IPv4 endpoint for an IPv6 socket goes in mapped form, and back.
  auto v4 = UDPEndpoint::Parse("192.0.2.7:9");
  sockaddr_storage ss{};
  socklen_t len = v4->ToSockaddr(&ss, AF_INET6);
  ASSERT_EQ(len, sizeof(sockaddr_in6));
  auto back = UDPEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ip.IsV4Mapped());
  EXPECT_EQ(back->ip.Unmap(), v4->ip);
  // Reuses ss, which is fine because back is a value of its own. The mapped address is unwrapped
  // here, so the next line gets the original IPv4 endpoint.
  EXPECT_EQ(back->ToSockaddr(&ss, AF_INET), sizeof(sockaddr_in));
  EXPECT_EQ(UDPEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in)), v4);
  // A real IPv6 endpoint cannot be written for an IPv4 socket.
  EXPECT_EQ(UDPEndpoint::Parse("[2001:db8::1]:1")->ToSockaddr(&ss, AF_INET), 0u);
  EXPECT_EQ(UDPEndpoint().ToSockaddr(&ss), 0u);

  // Short or foreign kernel addresses are refused.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // The family is right and the length one byte short, so only the length can cause the refusal.
  // The next case turns this round: full length, wrong family.
  EXPECT_FALSE(UDPEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&in), sizeof(in) - 1));
  in.sin_family = AF_UNIX;
  EXPECT_FALSE(UDPEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&in), sizeof(in)));
  EXPECT_FALSE(UDPEndpoint::FromSockaddr(nullptr, 0));
}

TEST(UDPEndpoint, EqualityAndHashUseAddressPortAndScope) {
  std::unordered_set<UDPEndpoint> set;
  set.insert(*UDPEndpoint::Parse("1.2.3.4:5"));
  set.insert(*UDPEndpoint::Parse("1.2.3.4:5"));
  set.insert(*UDPEndpoint::Parse("1.2.3.4:6"));
  set.insert(*UDPEndpoint::Parse("[::ffff:1.2.3.4]:5"));
  set.insert(*UDPEndpoint::Parse("[fe80::1]:5"));
  set.insert(*UDPEndpoint::Parse("[fe80::1%1]:5"));
  // Six inserts with one exact duplicate leave five: ports 5 and 6, the mapped address, and
  // fe80::1 without a scope and with scope 1.
  EXPECT_EQ(set.size(), 5u);
  EXPECT_LT(*UDPEndpoint::Parse("1.2.3.4:5"), *UDPEndpoint::Parse("1.2.3.4:6"));
}

TEST(ParsePort, Bounds) {
  EXPECT_EQ(ParsePort("0"), 0);
  EXPECT_EQ(ParsePort("65535"), 65535);
  // Leading zeros are allowed in a port, unlike in an IPv4 part, but they count towards the five
  // digits: "000080" below is refused although its value would fit.
  EXPECT_EQ(ParsePort("00080"), 80);
  EXPECT_FALSE(ParsePort("65536"));
  EXPECT_FALSE(ParsePort(""));
  EXPECT_FALSE(ParsePort("-1"));
  EXPECT_FALSE(ParsePort("8080 "));
  EXPECT_FALSE(ParsePort("000080"));
}

}  // namespace
}  // namespace ombrix::network
