/*
 * Checks the preset table, the normalising and parsing of lists, the merging of ports and the
 * exact catalog JSON. Most inputs sit in small case tables whose loops compare whole results, so
 * order and repeats are tested along with content. The catalog test runs the real path from a
 * Config through ResolveAllowedPorts and BuildServiceCatalog to the dumped text.
 */
#include "profile/service_presets.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace ombrix::profile {
namespace {

using Strings = std::vector<std::string>;
using Ports = std::vector<uint16_t>;

TEST(ServicePresetsTest, TableAndLookup) {
  const auto& table = BuiltinServicePresets();
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].ID, "ps5");
  EXPECT_EQ(table[1].ID, "moonlight");
  EXPECT_EQ(table[2].ID, "xbox");
  EXPECT_EQ(table[3].ID, "lan_web");
  // The table keeps its written order, with 987 last; sorting happens only when ports are
  // resolved.
  EXPECT_EQ(table[0].UDPPorts, (Ports{9296, 9297, 9302, 987}));
  EXPECT_TRUE(table[3].UDPPorts.empty());
  EXPECT_EQ(table[3].TCPPorts.size(), 15u);

  auto found = FindServicePreset("  XBOX ");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Label, "Xbox 家庭串流");
  found->TCPPorts.push_back(1);  // a copy: the table stays as it was
  EXPECT_EQ(FindServicePreset("xbox")->TCPPorts, Ports{9002});
  // Only outer blanks are trimmed, so an inner space makes the id unknown.
  EXPECT_FALSE(FindServicePreset("x box").has_value());
}

TEST(ServicePresetsTest, NormalizePresets) {
  struct Case {
    Strings in;
    Strings want;
  };
  // The first case covers four rules at once: case folding, trimming, a repeat of "xbox" after
  // "XBOX", and an unknown name. "ps5" then goes in front because it was not listed. The second
  // shows that a listed "ps5" is not moved.
  const Case cases[] = {
      {{"XBOX", " moonlight", "xbox", "nope"}, {"ps5", "xbox", "moonlight"}},
      {{"moonlight", "ps5"}, {"moonlight", "ps5"}},
      {{}, {"ps5"}},
      {{"PS5", "ps5", "lan_web"}, {"ps5", "lan_web"}},
  };
  for (const Case& tc : cases) EXPECT_EQ(NormalizeServicePresets(tc.in), tc.want);
}

TEST(ServicePresetsTest, ParseCSV) {
  EXPECT_EQ(ParseCSVPresets(""), Strings{});
  EXPECT_EQ(ParseCSVPresets("   "), Strings{});
  // One unknown name is enough to count as input, so the result is the always-on preset and not
  // the empty list that blank text gives.
  EXPECT_EQ(ParseCSVPresets("foo"), Strings{"ps5"});
  EXPECT_EQ(ParseCSVPresets("moonlight;\tXbox,,lan_web\n"),
            (Strings{"ps5", "moonlight", "xbox", "lan_web"}));

  struct PortCase {
    std::string in;
    Ports want;
    std::string error;  // empty: success
  };
  // Errors name only the offending piece: in "8080; 22,22 0" the good ports before the 0 are
  // discarded. The twenty-digit number overflows the parsed integer, whereas 65536 fits it and
  // fails on range. The last case has a quote inside the piece, which must appear escaped in the
  // message.
  const PortCase cases[] = {
      {"", {}, ""},
      {"8080;22 22", {22, 8080}, ""},
      {" 65535\t1,\n", {1, 65535}, ""},
      {"8080; 22,22 0", {}, "无效端口号：\"0\"（需为 1-65535）"},
      {"65536", {}, "无效端口号：\"65536\"（需为 1-65535）"},
      {"80,http", {}, "无效端口号：\"http\"（需为 1-65535）"},
      {"-1", {}, "无效端口号：\"-1\"（需为 1-65535）"},
      {"99999999999999999999", {}, "无效端口号：\"99999999999999999999\"（需为 1-65535）"},
      {"8\"0", {}, "无效端口号：\"8\\\"0\"（需为 1-65535）"},
  };
  for (const PortCase& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = ParseCSVPortList(tc.in);
    if (tc.error.empty()) {
      // Has to be an ASSERT, since the next line reads the value and there is none after a
      // failure.
      ASSERT_TRUE(r.ok()) << r.error_text();
      EXPECT_EQ(*r, tc.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error_text(), tc.error);
    }
  }
  EXPECT_EQ(NormalizePortList({0, 5, 3, 5, 0}), (Ports{3, 5}));
}

TEST(ServicePresetsTest, ResolveAllowedPorts) {
  struct Case {
    const char* label;
    Strings presets;
    Ports tcp_extra, udp_extra;
    Ports want_tcp, want_udp;
  };
  // Every case includes the "ps5" ports, even the one whose only preset is unknown. In the last
  // case the extra 9295 repeats a preset port and must appear once, and the zeros must vanish from
  // both lists.
  const Case cases[] = {
      {"nothing configured", {}, {}, {}, {9295}, {987, 9296, 9297, 9302}},
      {"xbox shares 9002 in both lists",
       {"xbox"},
       {},
       {},
       {9002, 9295},
       {987, 3074, 5050, 9002, 9296, 9297, 9302}},
      {"moonlight 48010 in both sets",
       {"moonlight"},
       {},
       {},
       {9295, 47984, 47989, 47990, 48010},
       {987, 9296, 9297, 9302, 47998, 47999, 48000, 48002, 48010}},
      {"extras join, zero never does", {"nope"}, {0, 22, 9295}, {0, 5353}, {22, 9295},
       {987, 5353, 9296, 9297, 9302}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    AllowedPorts a = ResolveAllowedPorts(tc.presets, tc.tcp_extra, tc.udp_extra);
    EXPECT_EQ(a.tcp_list, tc.want_tcp);
    EXPECT_EQ(a.udp_list, tc.want_udp);
    // Compares the set with the same expected list, so the set and its list copy cannot drift
    // apart.
    EXPECT_EQ(Ports(a.tcp.begin(), a.tcp.end()), tc.want_tcp);
    EXPECT_EQ(a.udp.count(0), 0u);
  }
  // This set is built by hand with a 0 in it, to show that the function filters zero itself.
  EXPECT_EQ(SortedAllowedPortList(PortSet{0, 9, 3}), (Ports{3, 9}));
}

TEST(ServicePresetsTest, CatalogJSON) {
  Config cfg;
  cfg.ServicePresets = {"Xbox"};
  cfg.WOLDevices = {{"d1", "PC", "AA:BB:CC:DD:EE:FF", "", "192.168.1.255"},
                    {"d2", "NAS", "11:22:33:44:55:66", "192.168.1.9", ""}};
  AllowedPorts a = ResolveAllowedPorts(cfg.ServicePresets, {}, {});
  ServiceCatalogResponse r = BuildServiceCatalog(cfg, a.tcp, a.udp, 2, true);
  // Comparing the dumped text, not parsed values, also pins the order of the keys.
  EXPECT_EQ(base::DumpJson(r.ToJson()),
            R"({"enabledPresets":["ps5","xbox"],"allowedTCPPorts":[9002,9295],)"
            R"("allowedUDPPorts":[987,3074,5050,9002,9296,9297,9302],)"
            R"("wolDevices":[{"id":"d1","name":"PC","mac":"AA:BB:CC:DD:EE:FF"},)"
            R"({"id":"d2","name":"NAS","mac":"11:22:33:44:55:66","ip":"192.168.1.9"}],)"
            R"("maxConcurrentSessions":2,"lowMemMode":true})");
  // Empty lists are arrays, never null.
  ServiceCatalogResponse empty;
  EXPECT_EQ(base::DumpJson(empty.ToJson()),
            R"({"enabledPresets":[],"allowedTCPPorts":[],"allowedUDPPorts":[],"wolDevices":[],)"
            R"("maxConcurrentSessions":1,"lowMemMode":false})");
}

}  // namespace
}  // namespace ombrix::profile
