/*
 * Checks the flag translation and the three table parsers against fixed numbers and literal text.
 * The flag and route tests loop over small tables and print the flag value or case name on a
 * mismatch, so a failure points to its row. Broken lines are mixed with good ones to show that
 * they are skipped without disturbing the rest.
 */
#include "network/linux/procfs.h"

#include <gtest/gtest.h>

#include "network/interfaces.h"

namespace ombrix::network::linux_net {
namespace {

// Rows that expect 0 pin down the bits that must be dropped. The last row, 0x121, mixes such a bit
// (0x100) with two translated ones, so an ignored bit must not disturb its neighbours.
TEST(TranslateIfaFlags, Table) {
  struct Case {
    uint32_t ifa;
    uint32_t want;
  } cases[] = {
      {0x00, 0},
      {0x01, kIn6FlagTemporary},                        // IFA_F_TEMPORARY
      {0x40, kIn6FlagTentative},                        // IFA_F_TENTATIVE
      {0x48, kIn6FlagTentative | kIn6FlagDuplicated},   // DAD failed leaves it tentative too
      {0x20, kIn6FlagDeprecated},                       // IFA_F_DEPRECATED
      {0x80, 0},                                        // IFA_F_PERMANENT
      {0x04, 0},                                        // IFA_F_OPTIMISTIC stays usable
      {0x200, 0},                                       // IFA_F_NOPREFIXROUTE is not the BSD no-prefix flag
      {0x100 | 0x01 | 0x20, kIn6FlagTemporary | kIn6FlagDeprecated},
  };
  for (const auto& c : cases) EXPECT_EQ(TranslateIfaFlags(c.ifa), c.want) << std::hex << c.ifa;
}

// The first four lines are valid and differ in padding; each of the last four breaks one rule, so
// exactly four entries must remain, in input order.
TEST(ParseIfInet6, ReadsLinesAndSkipsBrokenOnes) {
  const char* text =
      "20010db8000000000000000000000001 02 40 00 80     eth0\n"
      "fe800000000000000000000000000001 02 40 20 80     eth0\n"
      "20010db8000000000000000000000002 03 40 00 61 wlan0\n"
      "00000000000000000000000000000001 01 80 10 80       lo\n"
      "2001 02 40 00 80 eth0\n"                                   // short address
      "20010db80000000000000000000000zz 02 40 00 80 eth0\n"       // not hex
      "20010db8000000000000000000000003 02 ff 00 80 eth0\n"       // prefix > 128
      "20010db8000000000000000000000004 02 40 00 80\n";           // no name
  auto got = ParseIfInet6(text);
  // ASSERT rather than EXPECT, because the checks below index into the vector and must not run if
  // it is too short.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(FormatIPv6(got[0].addr), "2001:db8::1");
  EXPECT_EQ(got[0].ifindex, 2u);
  // The prefix column is hex, so "40" has to come out as 64.
  EXPECT_EQ(got[0].prefix_len, 64);
  EXPECT_EQ(got[0].name, "eth0");
  // 0x61 is 0x40 + 0x20 + 0x01, which the next check translates to tentative, deprecated and
  // temporary.
  EXPECT_EQ(got[2].ifa_flags, 0x61u);
  EXPECT_EQ(TranslateIfaFlags(got[2].ifa_flags), kIn6FlagTemporary | kIn6FlagDeprecated | kIn6FlagTentative);
  EXPECT_EQ(got[3].name, "lo");
  EXPECT_TRUE(ParseIfInet6("").empty());
}

TEST(DefaultRoute, IPv4FromProcRoute) {
  // This line goes in front of every case, so skipping it is tested throughout. Its double tab
  // copies the uneven column spacing that the field splitter must collapse.
  const char* header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // In the metric case the winner, 100, comes after 600, so taking the first default route would
  // fail. The down route differs from the valid one only in its flags, 0002 instead of 0003.
  struct Case {
    const char* what;
    std::string body;
    const char* want;
  } cases[] = {
      {"one default route", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                            "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "eth0"},
      {"lowest metric wins", "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                             "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth0"},
      {"no default route", "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", ""},
      {"down route ignored", "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", ""},
      {"reject route ignored", "lo\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
      {"garbage", "eth0 zz\n\n\t\t\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultRouteV4FromProc(header + c.body), c.want) << c.what;
}

TEST(DefaultRoute, IPv6FromProcIPv6Route) {
  // The parentheses matter: with braces this would be a two-character string instead of 32 zeros,
  // the table's form of the all-zero address.
  const std::string zero(32, '0');
  // Metrics are hex here, so 00000600 is 1536 and loses to 00000100, which is 256. The unreachable
  // route is ruled out several times over: 00200200 has the reject bit, lacks the up bit, and its
  // interface is lo.
  struct Case {
    const char* what;
    std::string text;
    const char* want;
  } cases[] = {
      {"default via eth0",
       zero + " 00 " + zero + " 00 fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n",
       "eth0"},
      {"unreachable default on lo ignored",
       zero + " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00200200       lo\n", ""},
      {"lowest metric wins",
       zero + " 00 " + zero + " 00 " + zero + " 00000600 00000001 00000000 00000003    wlan0\n" + zero + " 00 " +
           zero + " 00 " + zero + " 00000100 00000001 00000000 00000003     eth1\n",
       "eth1"},
      {"only a prefix route", "20010db8000000000000000000000000 40 " + zero + " 00 " + zero +
                                  " 00000100 00000001 00000000 00000001     eth0\n",
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultRouteV6FromProc(c.text), c.want) << c.what;
}

}  // namespace
}  // namespace ombrix::network::linux_net
