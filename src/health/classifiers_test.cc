/*
 * Checks the classifiers through tables of inputs and expected labels, plus direct checks for
 * prefixes, rounding and text cutting. The address table runs each input through three functions
 * at once, which shows that kind, mask and subnet agree on it. The text tests count code points
 * rather than bytes and feed in broken UTF-8 to see that the output stays valid.
 */
#include "health/classifiers.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace ombrix::health {
namespace {

TEST(HealthClassifiers, WANKindAndMasking) {
  struct Case {
    const char* ip;
    const char* kind;
    const char* mask;
    const char* subnet;
  };
  const Case cases[] = {
      {"203.0.113.7", "public", "203.0.*.*", "203.0.113"},
      {" 192.168.1.7 ", "private", "192.168.1.*", "192.168.1"},
      {"10.1.2.3", "private", "10.1.2.*", "10.1.2"},
      {"172.20.0.9", "private", "172.20.0.*", "172.20.0"},
      {"127.0.0.1", "private", "127.0.0.*", "127.0.0"},
      {"169.254.3.4", "private", "169.254.3.*", "169.254.3"},
      {"100.64.0.1", "cgnat", "100.64.*.*", "100.64.0"},
      {"100.127.255.254", "cgnat", "100.127.*.*", "100.127.255"},
      {"100.128.0.1", "public", "100.128.*.*", "100.128.0"},
      {"", "unknown", "无", ""},
      {"2001:db8::1", "unknown", "无", ""},
      {"1.2.3", "unknown", "无", ""},
      {"not an address", "unknown", "无", ""},
  };
  for (const Case& c : cases) {
    // Adds the input to any failure message in this scope, since the expectations do not name the
    // row.
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(WANIPv4Kind(c.ip), c.kind);
    EXPECT_EQ(MaskIPv4ForCard(c.ip), c.mask);
    EXPECT_EQ(LANSubnet24(c.ip), c.subnet);
  }
}

TEST(HealthClassifiers, IPv6Prefix16) {
  EXPECT_EQ(IPv6Prefix16("2408:8207:1:2::5"), "2408");
  EXPECT_EQ(IPv6Prefix16(" 240e:3b0::1%eth0 "), "240e");
  EXPECT_EQ(IPv6Prefix16("0db8::1"), "db8");  // no leading zeros
  EXPECT_EQ(IPv6Prefix16("::ffff:192.168.1.2"), "");
  EXPECT_EQ(IPv6Prefix16("192.168.1.2"), "");
  EXPECT_EQ(IPv6Prefix16("garbage"), "");
}

TEST(HealthClassifiers, RouterBrandFromDescriptionThenSubnet) {
  struct Case {
    const char* desc;
    const char* subnet;
    const char* brand;
  };
  // Rows with a description cover the word lists in any letter case; rows with an empty one fall
  // through to the subnet table.
  const Case cases[] = {
      {"Redmi Router AX6000", "10.0.0", "xiaomi"},
      {"MiWiFi R4A", "", "xiaomi"},
      {"HUAWEI WS5200", "", "huawei"},
      {"Honor Router 3", "", "huawei"},
      {"ZTE F7607P", "", "zte"},
      {"FAST FAC1200R", "192.168.31", "tplink"},  // description wins over the subnet
      {"MERCURY D196G", "", "tplink"},
      {"Archer AX23", "", "tplink"},
      {"ASUS RT-AX86U", "", "asus"},
      {"ImmortalWrt 23.05", "", "openwrt"},
      {"", "192.168.31", "xiaomi"},
      {"", "192.168.3", "huawei"},
      {"", "192.168.5", "zte"},
      {"", "192.168.0", "tplink"},
      {"", "192.168.1", "tplink"},
      {"", "192.168.50", "asus"},
      {"", "10.0.0", "other"},
      {"Generic IGD", "172.16.0", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desc);
    EXPECT_EQ(InferRouterBrand(c.desc, c.subnet), c.brand);
  }
}

TEST(HealthClassifiers, SanitizeRouterModel) {
  // 50 characters with double spaces: collapsed, then cut to 40 code points.
  std::string desc = "  TP-LINK  Wireless  Router  Archer  AX73  V1.0  Gigabit  ";
  std::string m = SanitizeRouterModel(desc);
  // The 40 code points end exactly after "V1.0" (7+1+8+1+6+1+6+1+4+1+4), so no trailing space is
  // left and "Gigabit" is gone.
  EXPECT_EQ(m, "TP-LINK Wireless Router Archer AX73 V1.0");
  EXPECT_EQ(base::CodePointCount(m), 40u);
  EXPECT_EQ(SanitizeRouterModel("   "), "");
  EXPECT_EQ(SanitizeRouterModel("a\tb\n\nc"), "a b c");
  // CJK counts code points, invalid bytes are repaired, not passed on.
  std::string cjk;
  for (int i = 0; i < 45; i++) cjk += "路";
  // Each character takes three bytes in UTF-8, so the 40 kept here are 120 bytes; a limit in bytes
  // would stop at 13.
  EXPECT_EQ(base::CodePointCount(SanitizeRouterModel(cjk)), 40u);
  // Only validity is required, not a particular replacement for the bad bytes.
  EXPECT_TRUE(base::IsValidUTF8(SanitizeRouterModel("bad\xff\xfe")));
}

TEST(HealthClassifiers, RoundDrift) {
  EXPECT_EQ(RoundDriftSec(2.5), 3);
  // Shows that halves go away from zero on the negative side too; rounding half up would give -2.
  EXPECT_EQ(RoundDriftSec(-2.5), -3);
  EXPECT_EQ(RoundDriftSec(2.49), 2);
  EXPECT_EQ(RoundDriftSec(-0.4), 0);
}

TEST(HealthClassifiers, CutWithEllipsisKeepsWholeCodePoints) {
  // Repeats by string, so one unit may be a multi-byte character or several characters.
  auto repeat = [](const char* s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  struct Case {
    std::string name, text;
    // The ellipsis counts as one code point, so a cut text has 280 in total: 279 kept and the
    // mark.
    size_t want_points;
    bool cut;
  };
  const Case cases[] = {
      {"ascii 280 stays", repeat("a", 280), 280, false},
      {"ascii 281 cut", repeat("a", 281), 280, true},
      {"cjk 280 stays", repeat("诊", 280), 280, false},
      {"cjk 300 cut", repeat("诊", 300), 280, true},
      {"emoji 281 cut", repeat("\xF0\x9F\x8E\xAE", 281), 280, true},  // 🎮, four bytes each
      {"mixed cut", repeat("a诊\xF0\x9F\x8E\xAE", 100), 280, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = CutWithEllipsis(c.text, 280);
    EXPECT_TRUE(base::IsValidUTF8(out));
    EXPECT_EQ(base::CodePointCount(out), c.want_points);
    EXPECT_EQ(base::EndsWith(out, "…"), c.cut);
    if (c.cut) {
      // The ellipsis is removed by its byte length, three in UTF-8, because size() counts bytes.
      std::string kept = out.substr(0, out.size() - std::string("…").size());
      EXPECT_EQ(kept, base::TruncateCodePoints(c.text, 279));
    } else {
      // A text within the limit must come back unchanged, without the mark.
      EXPECT_EQ(out, c.text);
    }
  }
  // Invalid bytes are repaired before counting, so the cut cannot land inside one.
  std::string bad = repeat("\xE8\xAF", 300);  // cut-off three-byte sequences
  std::string out = CutWithEllipsis(bad, 280);
  EXPECT_TRUE(base::IsValidUTF8(out));
  // Reaching 280 needs the 300 broken pairs to survive the repair as separate characters; merged
  // into one replacement they would count as 1 and nothing would be cut.
  EXPECT_EQ(base::CodePointCount(out), 280u);
}

}  // namespace
}  // namespace ombrix::health
