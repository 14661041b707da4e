/*
 * Checks the health module from plain data alone: a NetworkPicture goes in, and the tests compare
 * the evaluation, digest, JSON and card text that come out. Most tests take the picture from
 * Healthy(), change a few facts and expect one particular result, so a failure points at the rule
 * that reads those facts. The long outcome table also fixes which finding wins when several apply,
 * and ties each result back to OutcomeForCode. The golden strings pin key order, rounding, masking
 * and wording byte for byte, so a deliberate change to a text or key has to be made here as well.
 */
#include "health/health.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/strings.h"

namespace ombrix::health {
namespace {

// A relay with nothing to complain about: running, IPv6, a UPnP mapping
// behind a public WAN, signaling ready, one console.
NetworkPicture Healthy() {
  // clockDriftSec and firewallAllowed stay nullopt here, and the picture still has to evaluate as
  // "great": a fact that was not measured is no complaint. Tests that need those values set them
  // themselves.
  NetworkPicture p;
  p.running = true;
  p.platform = profile::Platform::kMac;
  p.appVersion = "3.2.0";
  // 3725 s is 1 h, 2 min and 5 s, which the card test expects as 01:02:05.
  p.uptimeSec = 3725;
  p.lanIPv4 = "192.168.31.20";
  p.globalIPv6s = {"2408:8207:1234:5678::20"};
  p.externalIPv4 = "203.0.113.7";
  p.stunExternalPort = 49295;
  p.routerWANIPv4 = "203.0.113.7";
  // The uneven spacing is deliberate: the golden JSON expects "Xiaomi Router AX3000", so runs of
  // spaces must collapse to one, and the brand must be recognised from the same text.
  p.routerDescription = "Xiaomi  Router   AX3000";
  p.upnpIPv4Mapped = true;
  p.mappingMethod = MappingMethod::kUPnP;
  p.signaling = SignalingState::kReady;
  p.consoleStates = {"ready"};
  // The fraction shows that the capture time is cut to whole seconds and not rounded: .75 would
  // round up to ...601, but the golden JSON expects 1766121600.0.
  p.nowUnix = 1766121600.75;
  return p;
}

// Each row changes a healthy picture just enough to reach one outcome. Rows with two or more
// problems record the precedence between them, so reordering the rules of the evaluation shows up
// here even when each rule on its own still works.
TEST(HealthEvaluation, EveryOutcomeFromItsPicture) {
  struct Case {
    const char* name;
    std::function<void(NetworkPicture&)> change;
    const char* tier;
    const char* code;
    const char* scenario;
    const char* summary;  // nullptr: the outcome's fixed text, not checked here
  };
  // The NAT rows below drop IPv6 first, because the NAT findings they expect are about a home that
  // has no IPv6 path to fall back on.
  auto noV6 = [](NetworkPicture& p) { p.globalIPv6s.clear(); };
  const Case cases[] = {
      {"healthy", [](NetworkPicture&) {}, "great", "#RELAY_OK", "",
       "IPv6 + UPnP 双通道 · 已找到 1 台 PS5"},
      {"stopped", [](NetworkPicture& p) { p.running = false; }, "blocked", "#RELAY_STOPPED",
       "localHostBlocker", "开启后，出门用手机流量也能连回家玩 PS5"},
      {"stopped wins over a start error",
       [](NetworkPicture& p) { p.running = false; p.lastError = "x"; }, "blocked", "#RELAY_STOPPED",
       "localHostBlocker", nullptr},
      {"host error", [](NetworkPicture& p) { p.lastError = "  端口 49295 已被占用 \n"; }, "blocked",
       "#RELAY_HOST_ERROR", "localHostBlocker", "端口 49295 已被占用"},
      {"blank error is no error", [](NetworkPicture& p) { p.lastError = " \t"; }, "great",
       "#RELAY_OK", "", nullptr},
      {"signaling unreachable, no IPv6",
       [&](NetworkPicture& p) { noV6(p); p.signaling = SignalingState::kUnreachable; }, "blocked",
       "#RELAY_SIGNAL_UNREACHABLE", "mobileCellularOrSignalingBlocked",
       "请检查本机网络连接，或临时关闭代理后点刷新"},
      {"signaling unreachable with IPv6",
       [](NetworkPicture& p) { p.signaling = SignalingState::kUnreachable; }, "great", "#RELAY_OK",
       "", nullptr},
      {"firewall refused", [](NetworkPicture& p) { p.firewallAllowed = false; }, "actionNeeded",
       "#RELAY_HOST_FIREWALL", "localHostBlocker", "需要放行系统网络权限后，出门才能连回家"},
      {"firewall allowed", [](NetworkPicture& p) { p.firewallAllowed = true; }, "great", "#RELAY_OK",
       "", nullptr},
      {"no console", [](NetworkPicture& p) { p.consoleStates.clear(); }, "actionNeeded",
       "#RELAY_CROSS_SUBNET_NO_PS5", "crossSubnetNoPS5",
       "PS5 可能未开遥控游玩，或与这台设备不在同一路由器下"},
      {"no console beats proxy and drift",
       [](NetworkPicture& p) {
         // All three findings apply at once: no console, a running proxy, and a drift of 60 s,
         // which is past the 45 s that still counts as fine. The missing console must be the one
         // reported.
         p.consoleStates.clear();
         p.tunProxyActive = true;
         p.clockDriftSec = 60;
       },
       "actionNeeded", "#RELAY_CROSS_SUBNET_NO_PS5", "crossSubnetNoPS5", nullptr},
      {"proxy", [](NetworkPicture& p) { p.tunProxyActive = true; }, "advisory",
       "#RELAY_HOST_TUN_PROXY", "localHostBlocker",
       "检测到 VPN / 代理软件运行中，若出门连不上请开启「绕过局域网」"},
      {"drift 46 s", [](NetworkPicture& p) { p.clockDriftSec = 46; }, "advisory",
       "#RELAY_CLOCK_DRIFT", "localHostBlocker",
       "本机时钟与网络时间相差约 46 秒，建议在系统设置同步时间以确保秒连"},
      {"drift -120 s", [](NetworkPicture& p) { p.clockDriftSec = -120; }, "advisory",
       "#RELAY_CLOCK_DRIFT", "localHostBlocker",
       "本机时钟与网络时间相差约 -120 秒，建议在系统设置同步时间以确保秒连"},
      {"drift 45 s is fine", [](NetworkPicture& p) { p.clockDriftSec = 45; }, "great", "#RELAY_OK",
       "", nullptr},
      {"double NAT behind a private WAN, no IPv6",
       [&](NetworkPicture& p) {
         noV6(p);
         p.doubleNAT = true;
         p.routerWANIPv4 = "192.168.1.3";
       },
       "advisory", "#RELAY_NO_V6_DOUBLE_NAT", "doubleNATNoIPv6",
       "检测到光猫与路由器双层结构且无公网 IPv6，建议花 2 分钟按指引开启 IPv6"},
      {"double NAT behind CGNAT, no IPv6",
       [&](NetworkPicture& p) {
         noV6(p);
         p.doubleNAT = true;
         p.routerWANIPv4 = "100.72.1.3";
       },
       "advisory", "#RELAY_NO_V6_SYMMETRIC", "cgnatSymmetricNoIPv6",
       "未检测到公网 IPv6 且外网呈共享/对称受限状态，建议花 2 分钟开启路由器 IPv6"},
      {"CGNAT WAN, no IPv6", [&](NetworkPicture& p) { noV6(p); p.routerWANIPv4 = "100.64.0.9"; },
       "advisory", "#RELAY_NO_V6_SYMMETRIC", "cgnatSymmetricNoIPv6", nullptr},
      {"symmetric NAT, no IPv6", [&](NetworkPicture& p) { noV6(p); p.natSymmetric = true; },
       "advisory", "#RELAY_NO_V6_SYMMETRIC", "cgnatSymmetricNoIPv6", nullptr},
      {"private WAN without double NAT, no IPv6",
       [&](NetworkPicture& p) { noV6(p); p.routerWANIPv4 = "192.168.1.3"; }, "advisory",
       "#RELAY_NO_V6_NO_UPNP", "doubleNATNoIPv6",
       "当前未检测到公网 IPv6 且 UPnP 未通，部分 5G 网络下可能难以直连"},
      {"no external address, no mapping, no IPv6",
       [&](NetworkPicture& p) {
         // With both public addresses gone the NAT and WAN kinds are unknown, so neither the
         // symmetric nor the double NAT finding can apply. What is left is the missing mapping.
         noV6(p);
         p.externalIPv4.clear();
         p.routerWANIPv4.clear();
         p.upnpIPv4Mapped = false;
       },
       "advisory", "#RELAY_NO_V6_NO_UPNP", "doubleNATNoIPv6", nullptr},
      {"plain cone NAT, public WAN, no mapping, no IPv6",
       [&](NetworkPicture& p) { noV6(p); p.upnpIPv4Mapped = false; }, "great", "#RELAY_OK", "",
       "直连通道 · 已找到 1 台 PS5"},
      {"UPnP, no IPv6", [&](NetworkPicture& p) { noV6(p); }, "great", "#RELAY_OK", "",
       "UPnP 直连通道 · 已找到 1 台 PS5"},
      {"IPv6 without mapping",
       [](NetworkPicture& p) {
         p.upnpIPv4Mapped = false;
         // The summary counts consoles in any state: one ready, one in standby and one unknown
         // make "3 台".
         p.consoleStates = {"ready", "standby", "unknown"};
       },
       "great", "#RELAY_OK", "", "IPv6 直连通道 · 已找到 3 台 PS5"},
      {"signaling reconnecting", [](NetworkPicture& p) { p.signaling = SignalingState::kReconnecting; },
       "advisory", "#RELAY_SIGNAL_UNSTABLE", "mobileCellularOrSignalingBlocked",
       "若家里没有公网 IPv6，信令波动可能影响 5G 穿透，可点刷新或检查网络"},
      {"signaling rate limited", [](NetworkPicture& p) { p.signaling = SignalingState::kRateLimited; },
       "advisory", "#RELAY_SIGNAL_UNSTABLE", "mobileCellularOrSignalingBlocked", nullptr},
      {"signaling disabled", [](NetworkPicture& p) { p.signaling = SignalingState::kDisabled; }, "great",
       "#RELAY_OK", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh picture, so no change leaks into the next row.
    NetworkPicture p = Healthy();
    c.change(p);
    HealthEvaluation e = EvaluateHealth(p);
    EXPECT_EQ(e.tier, c.tier);
    EXPECT_EQ(e.triageCode, c.code);
    EXPECT_EQ(e.triageScenario, c.scenario);
    if (c.summary) {
      EXPECT_EQ(e.summary, c.summary);
    }
    EXPECT_FALSE(e.headline.empty());
    EXPECT_EQ(e.routerBrand, "xiaomi");
    EXPECT_EQ(e.routerAdminURL, "http://192.168.31.1");
    // The outcome looked up by its code is the same row of the table; a
    // summary the evaluation fills in is empty there.
    std::optional<HealthEvaluation> row = OutcomeForCode(e.triageCode);
    // An ASSERT and not an EXPECT, because the lines below dereference the row.
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->tier, e.tier);
    EXPECT_EQ(row->headline, e.headline);
    EXPECT_EQ(row->triageScenario, e.triageScenario);
    // An empty summary in the table means the evaluation composes the text from the picture, such
    // as the console count or the drift in seconds. There is then nothing fixed to compare.
    if (!row->summary.empty()) {
      EXPECT_EQ(row->summary, e.summary);
    }
    // The table knows nothing of the picture, so the lookup must leave the router fields empty
    // even though the evaluation above filled them.
    EXPECT_EQ(row->routerBrand, "");
  }
  EXPECT_FALSE(OutcomeForCode("#RELAY_NOPE").has_value());
  EXPECT_FALSE(OutcomeForCode("").has_value());
}

TEST(HealthEvaluation, HeadlinesAndRouterFallbacks) {
  NetworkPicture p = Healthy();
  EXPECT_EQ(EvaluateHealth(p).headline, "已就绪，出门随时可连");
  p.running = false;
  EXPECT_EQ(EvaluateHealth(p).headline, "家庭直连已暂停");
  // Starting over also sets running back to true. A stopped relay outranks a start error, so
  // without this the error headline would not appear.
  p = Healthy();
  p.lastError = "boom";
  EXPECT_EQ(EvaluateHealth(p).headline, "连接遇到一点问题");
  // Without a LAN address: no admin address; the brand comes from the description alone.
  p = Healthy();
  p.lanIPv4.clear();
  p.routerDescription.clear();
  HealthEvaluation e = EvaluateHealth(p);
  EXPECT_EQ(e.routerBrand, "other");
  EXPECT_EQ(e.routerAdminURL, "");
}

// The setting is judged before the transport: "off" gives disabled and an unusable address gives
// unreachable even when the transport says it is ready. " OFF " shows that case and surrounding
// spaces are ignored. Only a usable setting, the empty one included, lets the transport's own
// condition through.
TEST(HealthSignaling, StateComesFromSettingAndTransportNotFromTexts) {
  using TC = TransportCondition;
  struct Case {
    const char* setting;
    std::optional<TC> transport;
    SignalingState want;
  };
  const Case cases[] = {
      {"off", std::nullopt, SignalingState::kDisabled},
      {" OFF ", TC::kReady, SignalingState::kDisabled},
      {"", std::nullopt, SignalingState::kDisabled},  // relay not running: no transport
      {"", TC::kReady, SignalingState::kReady},
      {"https://push.example.net", TC::kReconnecting, SignalingState::kReconnecting},
      {"https://push.example.net", TC::kRateLimited, SignalingState::kRateLimited},
      {"https://push.example.net", TC::kUnreachable, SignalingState::kUnreachable},
      // A setting that does not normalise can never be "ready".
      {"ftp://push.example.net", TC::kReady, SignalingState::kUnreachable},
      {"not a url at all", std::nullopt, SignalingState::kUnreachable},
      {"http://", TC::kReady, SignalingState::kUnreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(SignalingStateFor(c.setting, c.transport), c.want);
  }
  // An invalid setting without IPv6 therefore blocks instead of looking great.
  NetworkPicture p = Healthy();
  // Needed for the block: with IPv6 present, unreachable signaling still evaluates as "great", as
  // the outcome table shows.
  p.globalIPv6s.clear();
  p.signaling = SignalingStateFor("ftp://push.example.net", TC::kReady);
  EXPECT_EQ(EvaluateHealth(p).triageCode, "#RELAY_SIGNAL_UNREACHABLE");
}

// Healthy() has an external address, a mapping and a single NAT, which together give "open". Each
// other row breaks one of these or adds symmetry. The double NAT row keeps its mapping and is
// still "cone", so a mapping on the inner router alone is not enough, and an address of one space
// counts as unknown.
TEST(HealthDigestTest, NATKinds) {
  struct Case {
    const char* name;
    std::function<void(NetworkPicture&)> change;
    const char* nat;
  };
  const Case cases[] = {
      {"no external address", [](NetworkPicture& p) { p.externalIPv4 = " "; }, "unknown"},
      {"symmetric", [](NetworkPicture& p) { p.natSymmetric = true; }, "symmetric"},
      {"double NAT", [](NetworkPicture& p) { p.doubleNAT = true; }, "cone"},
      {"no mapping", [](NetworkPicture& p) { p.upnpIPv4Mapped = false; }, "cone"},
      {"mapping, single NAT", [](NetworkPicture&) {}, "open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkPicture p = Healthy();
    c.change(p);
    EXPECT_EQ(BuildHealthDigest(p).NAT, c.nat);
  }
}

TEST(HealthDigestTest, GoldenJSON) {
  NetworkPicture p = Healthy();
  // Set so that the optional keys fwOk and clockDriftSec appear in the output. The bare picture
  // further down leaves them out.
  p.firewallAllowed = true;
  p.clockDriftSec = -3;
  p.knocksReceived = 4;
  p.knocksDroppedClock = 1;
  p.punchesSent = 96;
  p.consoleStates = {"ready", "standby"};
  EXPECT_EQ(base::DumpJson(HealthDigestToJson(BuildHealthDigest(p))),
            R"({"v":1,"plat":"mac","ver":"3.2.0","upSec":3725,"v6Count":1,"v6Prefix":"2408",)"
            R"("nat":"open","doubleNAT":false,"wanKind":"public","upnpV4":true,"upnpV6":false,)"
            R"("lanSubnet":"192.168.31","routerBrand":"xiaomi","routerModel":"Xiaomi Router AX3000",)"
            R"("fwOk":true,"tunActive":false,"clockDriftSec":-3,"sigState":"ready","knocksRecv":4,)"
            R"("knocksDroppedClock":1,"punchesSent":96,"ps5Count":2,"ps5States":["ready","standby"],)"
            R"("capturedAt":1766121600.0})");

  // A stopped relay on an unknown platform with nothing known: the optional keys go.
  NetworkPicture bare;
  // running is false by default, so the 99 s must be ignored and upSec dropped. False flags and
  // zero counters stay in the JSON, while empty texts and absent options go.
  bare.uptimeSec = 99;  // not running: no uptime
  EXPECT_EQ(base::DumpJson(HealthDigestToJson(BuildHealthDigest(bare))),
            R"({"v":1,"v6Count":0,"nat":"unknown","doubleNAT":false,"wanKind":"unknown",)"
            R"("upnpV4":false,"upnpV6":false,"routerBrand":"other","tunActive":false,)"
            R"("sigState":"disabled","knocksRecv":0,"knocksDroppedClock":0,"punchesSent":0,)"
            R"("ps5Count":0})");
}

TEST(HealthDigestTest, WANKindPrefersRouterWAN) {
  NetworkPicture p = Healthy();
  // A CGNAT address on the router contradicts the public address seen by STUN, which is still
  // 203.0.113.7. The router's view must win, since STUN only sees the outermost address.
  p.routerWANIPv4 = "100.80.0.1";
  EXPECT_EQ(BuildHealthDigest(p).WANKind, "cgnat");
  p.routerWANIPv4.clear();
  EXPECT_EQ(BuildHealthDigest(p).WANKind, "public");  // from the STUN address
  p.platform = profile::Platform::kLinux;
  EXPECT_EQ(BuildHealthDigest(p).Platform, "lin");
}

TEST(HealthCard, GoldenCards) {
  NetworkPicture p = Healthy();
  // A measured drift of zero prints as "+0s". An absent drift prints as "未测" in the two cards
  // below, so the two must not be merged.
  p.clockDriftSec = 0;
  p.knocksReceived = 4;
  p.knocksDroppedClock = 1;
  p.punchesSent = 96;
  EXPECT_EQ(FormatCompactDiagnosticCard(p),
            "[Ombrix诊断] #RELAY_OK\n"
            "结论:已就绪，出门随时可连\n"
            "基站:Mac 3.2.0|在线01:02:05|PS5:1台(开机)|防火墙:正常|代理:关\n"
            "网络:IPv6=1(2408:*)|IPv4=203.0.*.*|双层=否|UPnP=已通|路由=小米/Redmi(192.168.31.*)\n"
            "信令:ready|收敲门=4(时钟丢1)|打洞=96|时钟=+0s");

  NetworkPicture q;
  q.running = true;
  q.platform = profile::Platform::kLinux;
  // An empty version falls back to "3.2.0" in the card, while the digest simply leaves the key
  // out.
  q.appVersion = "";
  // 90061 s is 86400 + 3600 + 60 + 1, so each part of "1 天 01:01:01" is exactly one.
  q.uptimeSec = 90061;
  q.lanIPv4 = "10.0.0.5";
  q.externalIPv4 = "198.51.100.20";
  q.natSymmetric = true;
  q.doubleNAT = true;
  q.routerWANIPv4 = "192.168.1.2";
  // The proxy, the symmetric double NAT and the reconnecting signaling below are findings too, but
  // the card's first line must name the refused firewall. The others still show in their own
  // fields.
  q.firewallAllowed = false;
  q.tunProxyActive = true;
  q.signaling = SignalingState::kReconnecting;
  q.consoleStates = {"standby"};
  EXPECT_EQ(FormatCompactDiagnosticCard(q),
            "[Ombrix诊断] #RELAY_HOST_FIREWALL\n"
            "结论:还差一步即可使用\n"
            "基站:Linux 3.2.0|在线1 天 01:01:01|PS5:1台(休眠)|防火墙:未放行|代理:开\n"
            "网络:IPv6=0|IPv4=198.51.*.*(对称)|双层=是|UPnP=未通|路由=路由器/光猫(10.0.0.*)\n"
            "信令:reconnecting|收敲门=0(时钟丢0)|打洞=0|时钟=未测");

  // With no LAN address the router field loses its bracketed subnet, and the unset firewall reads
  // as "正常" because only an explicit refusal is reported.
  NetworkPicture r;  // stopped, nothing known
  EXPECT_EQ(FormatCompactDiagnosticCard(r),
            "[Ombrix诊断] #RELAY_STOPPED\n"
            "结论:家庭直连已暂停\n"
            "基站:Windows 3.2.0|在线00:00:00|PS5:0台|防火墙:正常|代理:关\n"
            "网络:IPv6=0|IPv4=无|双层=否|UPnP=未通|路由=路由器/光猫\n"
            "信令:disabled|收敲门=0(时钟丢0)|打洞=0|时钟=未测");
}

TEST(HealthCard, LongCardIsCutAt280CodePoints) {
  // The pieces take three and four bytes in UTF-8 but one code point each, so a limit counted in
  // bytes or UTF-16 units would cut at the wrong place.
  for (const char* piece : {"版", "\xF0\x9F\x8E\xAE"}) {  // CJK and an emoji
    SCOPED_TRACE(piece);
    NetworkPicture p = Healthy();
    // The version sits in the third line of the card, so 300 pieces push it past the limit and the
    // cut falls inside the version. The lines after it are lost.
    for (int i = 0; i < 300; i++) p.appVersion += piece;
    std::string card = FormatCompactDiagnosticCard(p);
    EXPECT_TRUE(base::IsValidUTF8(card));
    // The ellipsis counts towards the limit: 279 code points of card text plus "…" make 280.
    EXPECT_EQ(base::CodePointCount(card), kCardMaxCodePoints);
    EXPECT_TRUE(base::EndsWith(card, piece + std::string("…")));
    EXPECT_TRUE(base::StartsWith(card, "[Ombrix诊断] #RELAY_OK\n"));
  }
}

TEST(HealthTexts, DurationsAndNames) {
  EXPECT_EQ(FormatDuration(90061), "1 天 01:01:01");
  EXPECT_EQ(FormatDuration(-5), "00:00:00");
  // One second short of a day, so the day prefix must not appear yet.
  EXPECT_EQ(FormatDuration(86399), "23:59:59");
  EXPECT_EQ(PlatformDisplayName(profile::Platform::kNAS), "NAS / Docker");
  EXPECT_EQ(PlatformDisplayName(profile::Platform::kUnknown), "Windows");
  EXPECT_EQ(SignalingStateText(SignalingState::kRateLimited), "rateLimited");
  EXPECT_EQ(RouterBrandLabel("openwrt"), "OpenWrt/软路由");
  EXPECT_EQ(RouterBrandLabel("nope"), "路由器/光猫");
}

}  // namespace
}  // namespace ombrix::health
