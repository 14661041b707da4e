// The console's state record (key order, the active client, the health
// fields from the network picture), the health digest in the phones' status
// record, and the exported log report.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/strings.h"
#include "health/health.h"
#include "protocol/status.h"
#include "relay/log_export.h"
#include "relay/server.h"
#include "support/relay_test_support.h"

namespace ombrix::relay {
namespace {

using testing::LoopbackOptions;
using testing::RelayFixture;

std::vector<std::string> Keys(const base::OrderedJson& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// The designed order of every key; keys omitted when empty may be missing,
// every other key must be there, and the record holds no key outside it.
const std::vector<std::string> kDesignedOrder = {
    "isRunning", "platform", "startedAtUnix", "serviceUptimeSec", "boundPort", "relayId",
    "relayName", "customHost", "signalURL", "effectiveSignalURL", "signalingStatus",
    "punchesSent", "boundInterface", "lanIPv4", "globalIPv6s", "externalIPv4",
    "stunExternalPort", "routerWANIPv4", "natSymmetric", "isDoubleNAT", "upnpIPv4Mapped",
    "upnpIPv6Pinhole", "portMappingMethod", "tunProxyActive", "discoveredHosts",
    "lastConsoleScanSec",
    "activeClientDescription", "activeClientName", "activeClientAddress", "activeClientViaIPv6",
    "activeSessionStartedAt", "activeSessionSec", "packetsForwarded", "bytesForwarded",
    "currentBytesPerSecond", "nackRetransmits", "fecPacketsSent", "clientFECRecovered",
    "uplinkDuplicatesDropped", "downlinkDropped", "migrations", "totalSessions", "totalConnectedSec",
    "lastDisconnectedClient", "lastDisconnectedSec", "lastError", "pairingURL", "qrPairingURL",
    "firewallHint", "activeSessionCount", "servicePresets", "extraTCPPorts", "extraUDPPorts",
    "allowedTCPPorts", "allowedUDPPorts", "wolDevices", "maxConcurrentSessions", "lowMemMode",
    "routerDescription", "routerBrand", "routerAdminURL", "clockDriftSec", "knocksReceived",
    "knocksDroppedClock", "health", "healthTier", "healthHeadline", "healthSummary",
    "triageScenario", "triageCode", "compactDiagnosticText", "logs"};
// Only these keys may be absent without failing the order check. A test that needs one of them has
// to ask for it separately, as the first test does for health.
const std::set<std::string> kOptional = {"portMappingMethod", "routerDescription", "routerBrand",
                                         "routerAdminURL", "clockDriftSec", "health",
                                         "triageScenario"};

// Walks the record and the designed order forward together; `at` is the first designed place not
// yet passed. Each key is searched from there on, and the places skipped must be optional. If
// knocksReceived follows lowMemMode directly, the four skipped keys, routerDescription to
// clockDriftSec, are all optional and the walk goes on.
void ExpectDesignedOrder(const base::OrderedJson& s) {
  std::vector<std::string> keys = Keys(s);
  size_t at = 0;
  for (const std::string& k : keys) {
    size_t pos = at;
    while (pos < kDesignedOrder.size() && kDesignedOrder[pos] != k) {
      EXPECT_TRUE(kOptional.count(kDesignedOrder[pos])) << "missing " << kDesignedOrder[pos];
      pos++;
    }
    // A key that is unknown, or whose place has already been passed, runs the search to the end
    // and fails here. The assertion leaves only this helper; the calling test continues.
    ASSERT_LT(pos, kDesignedOrder.size()) << "key out of order or unknown: " << k;
    at = pos + 1;
  }
  // Required keys missing after the record's last key are caught here, since the loop above checks
  // only the gaps before a key.
  for (; at < kDesignedOrder.size(); at++) EXPECT_TRUE(kOptional.count(kDesignedOrder[at]));
}

// The relay is created but not started, so the record has to be complete from the initial values
// alone.
TEST(Snapshot, BeforeTheFirstStartKeysInOrderListsAsArrays) {
  testing::TempDir dir;
  auto r = NewRelayServer(LoopbackOptions(dir));
  ASSERT_TRUE(r.ok());
  base::OrderedJson s = (*r)->Snapshot();
  ExpectDesignedOrder(s);
  EXPECT_FALSE(s["isRunning"].get<bool>());
  EXPECT_EQ(s["serviceUptimeSec"].get<int64_t>(), 0);
  EXPECT_EQ(s["startedAtUnix"].get<int64_t>(), -62135596800LL);
  EXPECT_EQ(s["activeClientDescription"], "");
  EXPECT_EQ(s["activeSessionSec"].get<int64_t>(), 0);
  EXPECT_EQ(s["activeSessionStartedAt"].get<int64_t>(), 0);
  for (const char* k : {"globalIPv6s", "discoveredHosts", "servicePresets", "extraTCPPorts",
                        "extraUDPPorts", "allowedTCPPorts", "allowedUDPPorts", "wolDevices", "logs"})
    EXPECT_TRUE(s[k].is_array()) << k;
  // A stopped relay is evaluated like any other: never an empty verdict.
  EXPECT_FALSE(s["healthTier"].get<std::string>().empty());
  EXPECT_FALSE(s["triageCode"].get<std::string>().empty());
  EXPECT_FALSE(s["compactDiagnosticText"].get<std::string>().empty());
  // Asserted because the next line indexes into the object, and the order check accepts a record
  // without this key.
  ASSERT_TRUE(s.contains("health"));
  EXPECT_EQ(s["health"]["v"], 1);
}

// Runs on the fixture's fake clock, so the seconds are exact. Alpha connects at 0 s, Beta at 5 s,
// and Beta pings at 12 s, which makes Beta both the last heard and 7 s old.
TEST(Snapshot, ActiveClientIsTheSessionHeardFromLast) {
  RelayFixture f(4);
  ASSERT_TRUE(f.ok());
  auto a = f.phone();
  auto b = f.phone();
  auto c = f.phone(true);
  ASSERT_TRUE(a->hello(0x7F, "Alpha"));
  f.clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(b->hello(0x7F, "Beta"));
  f.clock.Advance(std::chrono::seconds(7));
  b->ping();
  // Waiting for the answer makes sure the relay has handled the ping before the snapshot is taken.
  ASSERT_TRUE(b->receive());

  base::OrderedJson s = f.relay->Snapshot();
  ExpectDesignedOrder(s);
  const std::string bAddr = "127.0.0.1:" + std::to_string(b->endpoint().port);
  EXPECT_EQ(s["activeClientName"], "Beta");
  EXPECT_EQ(s["activeClientAddress"], bAddr);
  EXPECT_EQ(s["activeClientDescription"], "Beta (" + bAddr + ")");
  EXPECT_FALSE(s["activeClientViaIPv6"].get<bool>());
  EXPECT_EQ(s["activeSessionSec"].get<int64_t>(), 7);
  // The fixture's wall clock starts at 1.8e9, and Beta connected after the first advance of 5 s.
  EXPECT_EQ(s["activeSessionStartedAt"].get<int64_t>(), static_cast<int64_t>(1.8e9) + 5);
  // Alpha has been connected for 12 s by now but adds nothing: only ended sessions and the active
  // one count towards the total.
  EXPECT_EQ(s["totalConnectedSec"].get<int64_t>(), 7);  // no ended session yet
  EXPECT_EQ(s["activeSessionCount"], 2);

  // An IPv6 client heard later becomes the active one, its address in
  // brackets.
  f.clock.Advance(std::chrono::seconds(1));
  // The clock was moved first so that Gamma is strictly the last heard. On equal times latestHeard
  // keeps the lower id, and ids are random, so the result would vary from run to run.
  ASSERT_TRUE(c->hello(0x7F, "Gamma"));
  s = f.relay->Snapshot();
  EXPECT_EQ(s["activeClientName"], "Gamma");
  EXPECT_EQ(s["activeClientAddress"], "[::1]:" + std::to_string(c->endpoint().port));
  EXPECT_TRUE(s["activeClientViaIPv6"].get<bool>());

  // A client on an IPv4-mapped IPv6 address counts as IPv4.
  {
    // Reading the table and changing a session both need the relay lock. The block has to end
    // before Snapshot is called, because that takes the same mutex.
    auto l = RelayServerPeer::Lock(*f.relay);
    auto latest = RelayServerPeer::sessions(*f.relay).latestHeard();
    ASSERT_TRUE(latest);
    network::IPv6Bytes mapped{};
    mapped[10] = mapped[11] = 0xff;
    mapped[12] = 192, mapped[13] = 168, mapped[14] = 1, mapped[15] = 9;
    RelayServerPeer::clientAddr(*latest) = network::UDPEndpoint(network::IPAddr::V6(mapped), 4000);
  }
  s = f.relay->Snapshot();
  EXPECT_EQ(s["activeClientAddress"], "192.168.1.9:4000");
  EXPECT_FALSE(s["activeClientViaIPv6"].get<bool>());
}

// Plants values in the relay, evaluates the resulting picture directly, and expects the record to
// carry the same results. The comparisons therefore follow the health rules if their wording
// changes; only a few literals are pinned.
TEST(Snapshot, HealthFieldsComeFromTheEvaluationOfThePicture) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    RelayServerPeer::lanIPv4(*f.relay) = "192.168.31.20";
    RelayServerPeer::externalIPv4(*f.relay) = "203.0.113.7";
    RelayServerPeer::stunExternalPort(*f.relay) = 9000;
    RelayServerPeer::upnpIPv4Mapped(*f.relay) = true;
    RelayServerPeer::globalIPv6s(*f.relay) = {"2408:8207:1::5"};
  }
  health::NetworkPicture p;
  {
    // The picture and the later snapshot come from separate lock holds, so the equality checks
    // rely on the planted fields staying unchanged in between.
    auto l = RelayServerPeer::Lock(*f.relay);
    p = RelayServerPeer::networkPictureLocked(*f.relay);
  }
  EXPECT_TRUE(p.running);
  EXPECT_EQ(p.lanIPv4, "192.168.31.20");
  // Compared with a filled optional, so an unknown firewall state fails as well as a blocked one.
  EXPECT_EQ(p.firewallAllowed, std::optional<bool>(true));
  const health::HealthEvaluation ev = health::EvaluateHealth(p);

  base::OrderedJson s = f.relay->Snapshot();
  ExpectDesignedOrder(s);
  EXPECT_EQ(s["healthTier"], ev.tier);
  EXPECT_EQ(s["healthHeadline"], ev.headline);
  EXPECT_EQ(s["healthSummary"], ev.summary);
  EXPECT_EQ(s["triageCode"], ev.triageCode);
  // Snapshot omits the key when the scenario is empty; the default turns that absence back into an
  // empty string, so one comparison covers both cases. The routerBrand check below works the same
  // way.
  EXPECT_EQ(s.value("triageScenario", std::string()), ev.triageScenario);
  // The LAN subnet gives the router's admin address and a brand guess.
  EXPECT_EQ(s["routerAdminURL"], "http://192.168.31.1");
  EXPECT_EQ(s["routerAdminURL"], ev.routerAdminURL);
  EXPECT_EQ(s.value("routerBrand", std::string()), ev.routerBrand);
  EXPECT_EQ(s["compactDiagnosticText"], health::FormatCompactDiagnosticCard(p));
  EXPECT_EQ(s["health"], health::HealthDigestToJson(health::BuildHealthDigest(p)));
  // Only the first group of 2408:8207:1::5 appears in the digest, not the whole address.
  EXPECT_EQ(s["health"]["v6Prefix"], "2408");
  EXPECT_EQ(s["health"]["upnpV4"], true);

  // The phones' status record carries the same digest; it is the first
  // thing dropped when the record does not fit.
  protocol::Status st = RelayServerPeer::currentStatus(*f.relay);
  ASSERT_TRUE(st.health.has_value());
  EXPECT_EQ(*st.health, s["health"]);
  std::string full = protocol::EncodeStatusJSON(st);
  EXPECT_NE(full.find("\"health\""), std::string::npos);
  // A limit one byte below the full size is the smallest shortage possible, and it must already
  // cost the record its whole health object.
  std::string small = protocol::EncodeStatusJSON(st, full.size() - 1);
  EXPECT_LE(small.size(), full.size() - 1);
  EXPECT_EQ(small.find("\"health\""), std::string::npos);
}

// No router description is planted, so this covers the fallback anchor: the router fields must
// follow lowMemMode and not land at the end of the record.
TEST(Snapshot, RouterFieldsFollowTheRouterDescriptionPlace) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    RelayServerPeer::lanIPv4(*f.relay) = "192.168.3.2";
  }
  base::OrderedJson s = f.relay->Snapshot();
  std::vector<std::string> k = Keys(s);
  // Gives the index of a key, or the number of keys when it is absent; the presence check below
  // keeps that case from passing as a position.
  auto pos = [&](const std::string& key) {
    return std::find(k.begin(), k.end(), key) - k.begin();
  };
  ASSERT_TRUE(s.contains("routerAdminURL"));
  // The brand is optional but stands before the URL when present, so the URL is either one or two
  // places after lowMemMode.
  EXPECT_EQ(pos("routerAdminURL"), pos("lowMemMode") + (s.contains("routerBrand") ? 2 : 1));
  EXPECT_LT(pos("routerAdminURL"), pos("knocksReceived"));
}

// ---- The log report ----

TEST(LogExport, HeaderOfTenLinesAndTheLogFileMasked) {
  RelayFixture f;
  ASSERT_TRUE(f.ok());
  // Sets the name expected in the first header line and the server whose host the export has to
  // mask.
  ASSERT_TRUE(f.relay->UpdateConfig("客厅", 0, "", "https://push.example.net/topic").ok());
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    RelayServerPeer::lanIPv4(*f.relay) = "192.168.1.4";
    RelayServerPeer::externalIPv4(*f.relay) = "203.0.113.9";
    RelayServerPeer::globalIPv6s(*f.relay) = {"2408:8207:1::5", "2001:db8::2"};
    RelayServerPeer::upnpIPv4Mapped(*f.relay) = true;
    RelayServerPeer::platform(*f.relay) = profile::Platform::kLinux;
  }
  discovery::ConsoleInfo c;
  c.Name = "PS5-客厅";
  c.IP = "192.168.1.50";
  RelayServerPeer::SetConsoles(*f.relay, {c});
  // Takes the relay's real pairing link, so the later search for it shows that the actual link is
  // gone from the export, not just a sample one.
  const std::string link = f.relay->Snapshot()["pairingURL"].get<std::string>();
  ASSERT_NE(link.find("relay?d="), std::string::npos);
  f.relay->appendLog("pairing " + link);
  f.relay->appendLog("fetch https://alice:pw@push.example.net/topic failed");
  f.relay->appendLog("server push.example.net and ntfy.sh down");

  const std::string text = f.relay->ExportLogText();
  std::vector<std::string> lines = base::Split(text, '\n');
  // Ten header lines, an empty line, the title and at least one log line make 13. Asserted,
  // because the checks below index into the vector.
  ASSERT_GE(lines.size(), 13u);
  const std::string ver(kDefaultAppVersion);
  EXPECT_EQ(lines[0], "Ombrix Linux 日志 (客厅) · " + ver);
  EXPECT_EQ(lines[0].rfind("Ombrix ", 0), 0u);
  // Only the label is compared, since the export time differs on each run.
  EXPECT_EQ(lines[1].rfind("导出时间：", 0), 0u);
  EXPECT_NE(lines[1].find("（时钟偏差：未知）"), std::string::npos);
  base::OrderedJson s = f.relay->Snapshot();
  // The expected text is taken from a snapshot, so the report and the console have to give the
  // same verdict.
  EXPECT_EQ(lines[2], "体检结论：" + s["triageCode"].get<std::string>() + " · " +
                          s["healthHeadline"].get<std::string>());
  EXPECT_EQ(lines[3], "监听端口：UDP " + std::to_string(f.relay->BoundPort()) +
                          "（运行中，运行时长 00:00:00）");
  EXPECT_EQ(lines[4].rfind("路由识别：", 0), 0u);
  EXPECT_NE(lines[4].find(" · http://192.168.1.1"), std::string::npos);
  EXPECT_EQ(lines[5], "公网 IPv6：2408:8207:1::5, 2001:db8::2");
  EXPECT_EQ(lines[6],
            "外网 IPv4：203.0.113.9（双层 NAT=false，UPnP v4/v6=true/false，代理=false）");
  EXPECT_EQ(lines[7].rfind("远程信令状态：", 0), 0u);
  EXPECT_EQ(lines[8], "收到敲门：0（时钟超窗丢弃 0） · 打洞次数：0");
  EXPECT_EQ(lines[9], "局域网主机：PS5-客厅(192.168.1.50)");
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11], "== Linux 家庭直连运行日志 ==");
  // The log body, masked.
  EXPECT_NE(text.find("lumenwick://relay?d=<REDACTED>"), std::string::npos);
  // The line above accepts the masked form; this one makes sure the full link does not also remain
  // somewhere else in the report.
  EXPECT_EQ(text.find(link), std::string::npos);
  // The login and the host are replaced separately, so the line still shows that a URL with
  // credentials was fetched.
  EXPECT_NE(text.find("fetch https://<REDACTED>@<signal-relay>"), std::string::npos);
  // ntfy.sh is not the configured server here but is masked all the same, and bare host names are
  // caught without a URL around them.
  EXPECT_NE(text.find("server <signal-relay> and <signal-relay> down"), std::string::npos);
  EXPECT_EQ(text.find("alice"), std::string::npos);
  EXPECT_EQ(text.find("push.example.net"), std::string::npos);
}

TEST(LogExport, MemoryLinesWhenTheFileIsGoneAndLast400FileLines) {
  testing::TempDir dir;
  // Declared before the relay, so it is destroyed after it; the options hand the relay a pointer
  // to this clock.
  base::FakeClock clock;
  RelayOptions o = LoopbackOptions(dir, &clock);
  o.Platform = profile::Platform::kMac;
  auto r = NewRelayServer(std::move(o));
  ASSERT_TRUE(r.ok());
  RelayServer& relay = **r;
  // A loopback-only relay writes no file: the export shows the memory lines.
  relay.appendLog("只在内存里");
  std::string text = relay.ExportLogText();
  EXPECT_NE(text.find("\n\n== Mac 家庭直连运行日志 ==\n"), std::string::npos);
  EXPECT_NE(text.find("只在内存里"), std::string::npos);
  // The relay was never started, so the report must show it as stopped with no running time.
  EXPECT_NE(text.find("已停止，运行时长 00:00:00"), std::string::npos);
  EXPECT_NE(text.find("外网 IPv4：未检测到"), std::string::npos);
  EXPECT_NE(text.find("局域网主机：暂无"), std::string::npos);

  // A log file present: its last 400 lines, surrounding white space gone.
  std::filesystem::create_directories(std::filesystem::path(relay.LogFilePath()).parent_path());
  {
    // The inner block closes the stream, so the whole file is written out before the export reads
    // it.
    std::ofstream out(relay.LogFilePath());
    out << "\n\n";
    // Writes 450 numbered lines with blank ones around them. The last 400 are 50 to 449; if the
    // blank tail counted towards the 400, the first line shown would have a higher number.
    for (int i = 0; i < 450; i++) out << "line " << i << "\n";
    out << "\n  \n";
  }
  text = relay.ExportLogText();
  // Cuts just behind the title. The length comes from the string itself because the title has
  // multi-byte characters, where counting by eye gives the wrong offset.
  std::string body = text.substr(text.find("运行日志 ==\n") + std::string("运行日志 ==\n").size());
  std::vector<std::string> lines = base::Split(body, '\n');
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.front(), "line 50");
  EXPECT_EQ(lines.back(), "line 449");
  // The line logged earlier is still in memory, so its absence shows that the file replaces the
  // memory lines and is not joined with them.
  EXPECT_EQ(text.find("只在内存里"), std::string::npos);
}

// Each row gives a text, the configured server and the expected result. The first row depends on
// the order of replacement: with the bare host masked first, sig.example.org:8443 would turn into
// <signal-relay>:8443 and leave the port visible.
TEST(LogExport, RedactionOfConfiguredServers) {
  struct Case {
    std::string text, setting, want;
  } cases[] = {
      // URL, host:port and bare host of a configured server; longest first.
      {"see https://sig.example.org:8443/x and sig.example.org:8443 and sig.example.org",
       "https://sig.example.org:8443/x",
       "see <signal-relay> and <signal-relay> and <signal-relay>"},
      // Loopback host names stay (they say nothing about the user).
      {"http://127.0.0.1:8080 localhost", "http://127.0.0.1:8080",
       "<signal-relay> localhost"},
      // "off" masks nothing beyond the default server.
      {"sig.example.org up, ntfy.sh/abc", "off", "sig.example.org up, <signal-relay>"},
      // Case does not matter.
      {"SIG.Example.ORG", "https://sig.example.org", "<signal-relay>"},
  };
  // Prints the input text on a mismatch, so the failing row can be told from the others.
  for (const Case& c : cases) EXPECT_EQ(RedactForExport(c.text, {c.setting, ""}), c.want) << c.text;
}

}  // namespace
}  // namespace ombrix::relay
