// The relay's configuration operations: validation and normalisation of each
// setting, what is live and on disk after a change, failed saves that must
// leave the old values live and on disk, ordered saves under concurrent
// changes, and the Wake-on-LAN send.
#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "discovery/wake.h"
#include "network/socket.h"
#include "profile/profile.h"
#include "profile/signal_url.h"
#include "relay/server.h"
#include "support/relay_test_support.h"

namespace ombrix::relay {
namespace {

using testing::LoopbackOptions;
using testing::TempDir;

std::unique_ptr<RelayServer> MakeRelay(RelayOptions o) {
  auto r = NewRelayServer(std::move(o));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error_text());
  return r.ok() ? std::move(r.value()) : nullptr;
}

// A relay that is not loopback-only (its signal status follows the
// setting); it is never started, so it does not touch the network.
std::unique_ptr<RelayServer> MakeLANRelay(const TempDir& dir) {
  RelayOptions o = LoopbackOptions(dir);
  o.BindLoopbackOnly = false;
  return MakeRelay(std::move(o));
}

profile::Config OnDisk(const TempDir& dir) {
  profile::ConfigStore reread(dir.file("config.json"));
  auto loaded = reread.LoadOrCreate("unused");
  EXPECT_TRUE(loaded.ok());
  return loaded.ok() ? loaded->config : profile::Config{};
}

bool HasLog(const RelayServer& r, const std::string& needle) {
  for (const std::string& l : r.Logs()) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string SignalStatus(RelayServer& r) {
  auto l = RelayServerPeer::Lock(r);
  return RelayServerPeer::signalStatusFallback(r);
}

// The "s" key of the pairing link's payload, or "<none>".
std::string PairingSignalField(RelayServer& r) {
  std::string payload;
  {
    auto l = RelayServerPeer::Lock(r);
    payload = profile::PairingPayloadJSON(RelayServerPeer::currentProfile(r), false);
  }
  auto j = base::ParseJson(payload);
  if (!j || !j->contains("s")) return "<none>";
  return (*j)["s"].get<std::string>();
}

// A port no socket uses right now (both loopback families).
uint16_t FreeLoopbackPort() {
  for (int i = 0; i < 20; i++) {
    auto s4 = network::ListenUDP4OnInterface("127.0.0.1:0", "");
    if (!s4.ok()) continue;
    auto ep = s4->LocalEndpoint();
    if (!ep) continue;
    auto s6 = network::ListenUDP6OnlyOnInterface("[::1]:" + std::to_string(ep->port), "");
    if (s6.ok()) return ep->port;
  }
  return 0;
}

// Makes every file write past a few bytes fail with EFBIG (root included):
// saves fail while config.json keeps its content.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old_;
    lim.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_;
  void (*oldHandler_)(int);
};

// ---- UpdateConfig --------------------------------------------------------

TEST(UpdateConfig, SettingsTable) {
  struct Case {
    const char* what;
    std::string name, host, signal;
    std::string wantName, wantHost, wantSignal, wantStatus, wantS;
    bool wantEffective;  // effective URL is the normalised list
  };
  const std::vector<Case> cases = {
      {"empty name keeps the stored one", "", " host.example ", "", "Test Relay", "host.example",
       "", "", "https://ntfy.sh", true},
      {"trimmed name", "  Den  ", "", "", "Den", "", "", "", "https://ntfy.sh", true},
      {"off", "Den", "", " off ", "Den", "", "off", "已关闭（仅直连）", "off", false},
      {"a list", "Den", "", "https://a.example, https://b.example/x", "Den", "",
       "https://a.example, https://b.example/x", "",
       profile::NormalizeSignalURL("https://a.example, https://b.example/x")->joined, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto relay = MakeLANRelay(dir);
    ASSERT_TRUE(relay);
    const uint16_t port = relay->Config().Port;
    ASSERT_TRUE(relay->UpdateConfig(c.name, 0, c.host, c.signal).ok());
    profile::Config live = relay->Config();
    EXPECT_EQ(live.Name, c.wantName);
    EXPECT_EQ(live.Port, port);
    EXPECT_EQ(live.CustomHost, c.wantHost);
    EXPECT_EQ(live.SignalURL, c.wantSignal);
    EXPECT_EQ(OnDisk(dir), live);
    EXPECT_EQ(SignalStatus(*relay), c.wantStatus);
    EXPECT_EQ(PairingSignalField(*relay), c.wantS);
    {
      auto l = RelayServerPeer::Lock(*relay);
      EXPECT_EQ(RelayServerPeer::effectiveSignalURL(*relay), c.wantEffective ? c.wantS : "");
      EXPECT_EQ(RelayServerPeer::currentProfile(*relay).Name, c.wantName);
    }
    // The log names the trimmed argument, empty when no name was given.
    EXPECT_TRUE(HasLog(*relay, "已保存配置：名称「" + std::string(base::Trim(c.name)) +
                                   "」，端口 " + std::to_string(port)));
  }
}

TEST(UpdateConfig, BadSignalSettingChangesNothing) {
  for (const char* bad : {"ftp://files.example", "https://", "gopher://x, https://ok.example"}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    auto relay = MakeLANRelay(dir);
    ASSERT_TRUE(relay);
    const profile::Config before = relay->Config();
    const profile::Config diskBefore = OnDisk(dir);
    const std::string statusBefore = SignalStatus(*relay);
    base::Status st = relay->UpdateConfig("Other", 50001, "h.example", bad);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error_text(), profile::NormalizeSignalURL(bad).error_text());
    EXPECT_EQ(relay->Config(), before);
    EXPECT_EQ(OnDisk(dir), diskBefore);
    EXPECT_EQ(SignalStatus(*relay), statusBefore);
    EXPECT_FALSE(HasLog(*relay, "已保存配置"));
  }
}

TEST(UpdateConfig, RefusedNameOrCustomHostChangesNothing) {
  // A name with a line break would forge event-log lines; a custom host
  // becomes an endpoint of every pairing link.
  struct Case {
    const char* what;
    std::string name, host;
    const char* reason;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"line feed in the name", "Den\n12:00:00 手机已接入：x", "", "控制字符"},
      {"carriage return in the name", "Den\rX", "", "控制字符"},
      {"name of 65 code points", std::string(65, 'n'), "", "64"},
      {"custom host with a port", "Den", "home.example:49295", "域名或 IP"},
      {"custom host with a line feed", "Den", "home.example\nX", "域名或 IP"},
      {"custom host of 254 characters", "Den", std::string(254, 'h'), "253"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto relay = MakeLANRelay(dir);
    ASSERT_TRUE(relay);
    const profile::Config before = relay->Config();
    const profile::Config diskBefore = OnDisk(dir);
    base::Status st = relay->UpdateConfig(c.name, 50001, c.host, "off");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error_text().find(c.reason), std::string::npos) << st.error_text();
    EXPECT_EQ(relay->Config(), before);
    EXPECT_EQ(OnDisk(dir), diskBefore);
    EXPECT_FALSE(HasLog(*relay, "已保存配置"));
  }
  // The limits themselves pass.
  TempDir dir;
  auto relay = MakeLANRelay(dir);
  ASSERT_TRUE(relay);
  std::string name64;
  for (int i = 0; i < 64; i++) name64 += "客";
  ASSERT_TRUE(relay->UpdateConfig(name64, 0, "2001:db8::7", "").ok());
  EXPECT_EQ(relay->Config().Name, name64);
  EXPECT_EQ(relay->Config().CustomHost, "2001:db8::7");
}

TEST(UpdateConfig, LoopbackOnlyRelayKeepsSignalingOff) {
  TempDir dir;
  auto relay = MakeRelay(LoopbackOptions(dir));
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->UpdateConfig("Den", 0, "", "https://a.example").ok());
  EXPECT_EQ(relay->Config().SignalURL, "https://a.example");
  EXPECT_EQ(SignalStatus(*relay), "未启用（回环测试）");
  auto l = RelayServerPeer::Lock(*relay);
  EXPECT_EQ(RelayServerPeer::effectiveSignalURL(*relay), "");
}

TEST(UpdateConfig, PortOfARunningRelayRestartsOnlyWhenItChanges) {
  TempDir dir;
  auto relay = MakeRelay(LoopbackOptions(dir));
  ASSERT_TRUE(relay);
  const uint16_t first = FreeLoopbackPort();
  ASSERT_NE(first, 0);
  ASSERT_TRUE(relay->Start(first).ok());
  ASSERT_EQ(relay->BoundPort(), first);
  const std::string status = SignalStatus(*relay);

  // Same port, same signal setting: the run's sockets stay.
  auto socks = RelayServerPeer::runSockets(*relay);
  ASSERT_TRUE(relay->UpdateConfig("Den", first, "", relay->Config().SignalURL).ok());
  EXPECT_EQ(RelayServerPeer::runSockets(*relay), socks);
  EXPECT_EQ(SignalStatus(*relay), status);
  EXPECT_TRUE(relay->Config().RelayEnabled);

  // A new port: the relay runs there, and the file says so.
  const uint16_t second = FreeLoopbackPort();
  ASSERT_NE(second, 0);
  ASSERT_NE(second, first);
  ASSERT_TRUE(relay->UpdateConfig("Den", second, "", "").ok());
  EXPECT_TRUE(relay->IsRunning());
  EXPECT_EQ(relay->BoundPort(), second);
  EXPECT_NE(RelayServerPeer::runSockets(*relay), socks);
  EXPECT_EQ(OnDisk(dir).Port, second);
  relay->Stop();
}

TEST(UpdateConfig, PortOfAStoppedRelayIsStoredAtOnce) {
  TempDir dir;
  auto relay = MakeRelay(LoopbackOptions(dir));
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->UpdateConfig("", 50123, "", "").ok());
  EXPECT_FALSE(relay->IsRunning());
  EXPECT_EQ(relay->Config().Port, 50123);
  EXPECT_EQ(OnDisk(dir).Port, 50123);
}

// ---- SetRelayEnabledPref -------------------------------------------------

TEST(SetRelayEnabledPref, StoredBothWays) {
  TempDir dir;
  auto relay = MakeRelay(LoopbackOptions(dir));
  ASSERT_TRUE(relay);
  for (bool v : {false, true, false}) {
    relay->SetRelayEnabledPref(v);
    EXPECT_EQ(relay->Config().RelayEnabled, v);
    EXPECT_EQ(OnDisk(dir).RelayEnabled, v);
  }
}

// ---- UpdateServiceConfig -------------------------------------------------

TEST(UpdateServiceConfig, ListsAndMaximumTable) {
  struct Case {
    const char* what;
    std::vector<std::string> presets;
    std::vector<uint16_t> tcp, udp;
    int maximum;
    int optionMax;  // RelayOptions.MaxSessions
    std::vector<std::string> wantPresets;
    std::vector<uint16_t> wantTCP, wantUDP;
    int wantStored, wantEffective;
  };
  const std::vector<Case> cases = {
      {"40 stores 16", {"ps5"}, {}, {}, 40, 0, {"ps5"}, {}, {}, 16, 16},
      {"3 is kept", {"ps5"}, {}, {}, 3, 0, {"ps5"}, {}, {}, 3, 3},
      {"normalised lists",
       {" LAN_WEB ", "nope", "lan_web", "PS5"},
       {8080, 0, 22, 8080},
       {0, 9000, 9000},
       2,
       0,
       {"lan_web", "ps5"},
       {22, 8080},
       {9000},
       2,
       2},
      {"0 fills an unset maximum with the effective one", {}, {}, {}, 0, 5, {"ps5"}, {}, {}, 5, 5},
      {"negative likewise", {}, {}, {}, -3, 0, {"ps5"}, {}, {}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    RelayOptions o = LoopbackOptions(dir);
    o.MaxSessions = c.optionMax;
    auto relay = MakeRelay(std::move(o));
    ASSERT_TRUE(relay);
    ASSERT_TRUE(relay->UpdateServiceConfig(c.presets, c.tcp, c.maximum, c.udp).ok());
    profile::Config live = relay->Config();
    EXPECT_EQ(live.ServicePresets, c.wantPresets);
    EXPECT_EQ(live.ExtraTCPPorts, c.wantTCP);
    EXPECT_EQ(live.ExtraUDPPorts, c.wantUDP);
    EXPECT_EQ(live.MaxConcurrentSessions, c.wantStored);
    EXPECT_EQ(relay->EffectiveMaxSessions(), c.wantEffective);
    EXPECT_EQ(OnDisk(dir), live);
    profile::AllowedPorts want =
        profile::ResolveAllowedPorts(c.wantPresets, c.wantTCP, c.wantUDP);
    {
      auto l = RelayServerPeer::Lock(*relay);
      EXPECT_EQ(RelayServerPeer::allowedTCPPorts(*relay), want.tcp);
      EXPECT_EQ(RelayServerPeer::allowedUDPPorts(*relay), want.udp);
    }
    EXPECT_TRUE(HasLog(*relay, "已更新通用直连白名单（TCP " + std::to_string(want.tcp.size()) +
                                   " 个 / UDP " + std::to_string(want.udp.size()) +
                                   " 个端口，最大并发 " + std::to_string(c.wantEffective) +
                                   " 台）"));
  }
}

TEST(UpdateServiceConfig, AllowSetFixedByOptionsStays) {
  TempDir dir;
  RelayOptions o = LoopbackOptions(dir);
  o.AllowedTCPPorts = {7000};
  auto relay = MakeRelay(std::move(o));
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->UpdateServiceConfig({"ps5"}, {22}, 0, {9000}).ok());
  auto l = RelayServerPeer::Lock(*relay);
  EXPECT_EQ(RelayServerPeer::allowedTCPPorts(*relay), profile::PortSet{7000});
  EXPECT_TRUE(RelayServerPeer::allowedUDPPorts(*relay).count(9000));
}

// ---- Wake-on-LAN devices -------------------------------------------------

TEST(AddWOLDevice, ValidationTable) {
  struct Case {
    const char* what;
    std::string mac, ip, broadcast;
    bool allowLoopback;
    std::string wantError;  // empty: accepted
  };
  const std::string kIP = "WOL 设备 IP 必须是家庭局域网私网地址";
  const std::string kBC = "WOL 广播地址必须是局域网地址或 255.255.255.255";
  const std::vector<Case> cases = {
      {"bad MAC", "zz:zz", "", "", false, discovery::ParseMAC("zz:zz").error_text()},
      {"public IP", "aa:bb:cc:dd:ee:ff", "8.8.8.8", "", false, kIP},
      {"octal-looking IP", "aa:bb:cc:dd:ee:ff", "192.168.1.010", "", false, kIP},
      {"short-form IP", "aa:bb:cc:dd:ee:ff", "10.1", "", false, kIP},
      {"hex IP", "aa:bb:cc:dd:ee:ff", "0xc0.168.1.2", "", false, kIP},
      {"loopback IP not allowed", "aa:bb:cc:dd:ee:ff", "127.0.0.1", "", false, kIP},
      {"loopback IP allowed", "aa:bb:cc:dd:ee:ff", "127.0.0.1", "", true, ""},
      {"public broadcast", "aa:bb:cc:dd:ee:ff", "", "8.8.8.255", false, kBC},
      {"broadcast with spaces inside", "aa:bb:cc:dd:ee:ff", "", "255.255.255. 255", false, kBC},
      {"limited broadcast", "aa:bb:cc:dd:ee:ff", "", "255.255.255.255", false, ""},
      {"private IP and broadcast", "aa:bb:cc:dd:ee:ff", " 192.168.1.20 ", " 192.168.1.255 ", false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    RelayOptions o = LoopbackOptions(dir);
    o.AllowLoopback = c.allowLoopback;
    auto relay = MakeRelay(std::move(o));
    ASSERT_TRUE(relay);
    auto r = relay->AddWOLDevice("", "", c.mac, c.ip, c.broadcast);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error_text(), c.wantError);
      EXPECT_TRUE(relay->Config().WOLDevices.empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->IP, std::string(base::Trim(c.ip)));
    EXPECT_EQ(r->BroadcastIP, std::string(base::Trim(c.broadcast)));
    EXPECT_EQ(relay->Config().WOLDevices, std::vector<profile::WOLDevice>{*r});
  }
}

TEST(AddWOLDevice, SameMACInOtherCaseUpdatesTheOneEntry) {
  TempDir dir;
  auto relay = MakeRelay(LoopbackOptions(dir));
  ASSERT_TRUE(relay);
  auto first = relay->AddWOLDevice("", "", "aa-bb-cc-dd-ee-ff", "", "");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->MAC, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(first->Name, "设备 EE:FF");
  EXPECT_TRUE(base::IsUUIDv4(first->ID));
  EXPECT_TRUE(HasLog(*relay, "已保存远程唤醒设备：设备 EE:FF (AA:BB:CC:DD:EE:FF)"));

  auto second = relay->AddWOLDevice("", " NAS ", "AA:bb:CC:dd:EE:ff", "10.0.0.9", "");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Name, "NAS");
  EXPECT_EQ(relay->Config().WOLDevices, std::vector<profile::WOLDevice>{*second});

  // A given id that matches replaces that entry in place; a new MAC appends.
  auto other = relay->AddWOLDevice("", "PC", "11:22:33:44:55:66", "", "");
  ASSERT_TRUE(other.ok());
  auto renamed = relay->AddWOLDevice(first->ID, "NAS2", "aa:bb:cc:dd:ee:01", "", "");
  ASSERT_TRUE(renamed.ok());
  const auto devices = relay->Config().WOLDevices;
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], *renamed);
  EXPECT_EQ(devices[1], *other);
  EXPECT_EQ(OnDisk(dir).WOLDevices, devices);
}

TEST(RemoveWOLDevice, RemovesEveryMatchAndReportsMisses) {
  TempDir dir;
  {
    // Two saved entries with one MAC (written by an older version or by
    // hand): both go with one removal by MAC.
    profile::ConfigStore store(dir.file("config.json"));
    auto loaded = store.LoadOrCreate("Test Relay");
    ASSERT_TRUE(loaded.ok());
    profile::Config c = loaded->config;
    c.WOLDevices = {{"id-1", "A", "AA:BB:CC:DD:EE:FF", "", ""},
                    {"id-2", "B", "11:22:33:44:55:66", "", ""},
                    {"id-3", "C", "aa:bb:cc:dd:ee:ff", "", ""}};
    ASSERT_TRUE(store.Save(c).ok());
  }
  auto relay = MakeRelay(LoopbackOptions(dir));
  ASSERT_TRUE(relay);

  struct Case {
    std::string key, wantError;
    std::vector<std::string> wantIDs;
  };
  const std::vector<Case> steps = {
      {"   ", "缺少设备 ID", {"id-1", "id-2", "id-3"}},
      {"00:00:00:00:00:01", "未找到指定的 WOL 设备", {"id-1", "id-2", "id-3"}},
      {" Aa:Bb:cC:dD:eE:fF ", "", {"id-2"}},
      {"id-2", "", {}},
      {"id-2", "未找到指定的 WOL 设备", {}},
  };
  for (const Case& s : steps) {
    SCOPED_TRACE(s.key);
    base::Status st = relay->RemoveWOLDevice(s.key);
    EXPECT_EQ(st.ok() ? "" : st.error_text(), s.wantError);
    std::vector<std::string> ids;
    for (const auto& d : relay->Config().WOLDevices) ids.push_back(d.ID);
    EXPECT_EQ(ids, s.wantIDs);
    EXPECT_EQ(OnDisk(dir).WOLDevices, relay->Config().WOLDevices);
  }
  EXPECT_TRUE(HasLog(*relay, "已删除远程唤醒设备"));
}

// ---- SendWOL -------------------------------------------------------------

struct SentWOL {
  std::string mac, ip, broadcast, local, iface;
};

TEST(SendWOL, TargetsAndErrorsTable) {
  TempDir dir;
  RelayOptions o = LoopbackOptions(dir);
  o.AllowLoopback = true;
  auto relay = MakeRelay(std::move(o));
  ASSERT_TRUE(relay);
  auto saved = relay->AddWOLDevice("dev-1", "NAS", "aa:bb:cc:dd:ee:ff", "192.168.1.20",
                                   "192.168.1.255");
  ASSERT_TRUE(saved.ok());
  std::vector<SentWOL> sent;
  RelayServerPeer::wolSendHook(*relay) = [&](const std::string& mac, const std::string& ip,
                           const std::string& bc, const std::string& local,
                           const std::string& iface) {
    sent.push_back({mac, ip, bc, local, iface});
    return base::OkStatus();
  };
  struct Case {
    const char* what;
    std::string key, ip, broadcast;
    std::string wantError;
    SentWOL want;
  };
  const std::vector<Case> cases = {
      {"saved device by id fills both", "dev-1", "", "", "",
       {"AA:BB:CC:DD:EE:FF", "192.168.1.20", "192.168.1.255", "127.0.0.1", ""}},
      {"saved device by MAC, given IP wins", "AA:BB:CC:DD:EE:FF", "10.0.0.7", "", "",
       {"AA:BB:CC:DD:EE:FF", "10.0.0.7", "192.168.1.255", "127.0.0.1", ""}},
      {"unsaved MAC is the target", " 01:02:03:04:05:06 ", "", "255.255.255.255", "",
       {"01:02:03:04:05:06", "", "255.255.255.255", "127.0.0.1", ""}},
      {"neither device nor MAC", "nas", "", "", discovery::ParseMAC("nas").error_text(), {}},
      {"public IP", "dev-1", "8.8.8.8", "", "WOL 目标 IP 必须为家庭局域网私网地址", {}},
      {"loose IPv4 form", "dev-1", "10.0.0.07", "", "WOL 目标 IP 必须为家庭局域网私网地址", {}},
      {"public broadcast", "dev-1", "", "1.1.1.255",
       "WOL 广播地址必须为局域网地址或 255.255.255.255", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    base::Status st = relay->SendWOL(c.key, c.ip, c.broadcast);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error_text(), c.wantError);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error_text();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].mac, c.want.mac);
    EXPECT_EQ(sent[0].ip, c.want.ip);
    EXPECT_EQ(sent[0].broadcast, c.want.broadcast);
    EXPECT_EQ(sent[0].local, c.want.local);
    EXPECT_EQ(sent[0].iface, c.want.iface);
    EXPECT_TRUE(HasLog(*relay, "已发送 Wake-on-LAN 魔术包 → " + c.want.mac));
  }
  // A failed send is logged with the MAC and returned.
  RelayServerPeer::wolSendHook(*relay) = [](const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::string&) {
    return base::Status(base::Err("network is unreachable"));
  };
  base::Status st = relay->SendWOL("dev-1", "", "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error_text(), "network is unreachable");
  EXPECT_TRUE(HasLog(*relay, "发送 Wake-on-LAN 失败 (AA:BB:CC:DD:EE:FF)：network is unreachable"));
  // Nothing of a send is saved.
  EXPECT_EQ(OnDisk(dir), relay->Config());
}

TEST(SendWOL, MagicPacketForAnUnsavedMACReachesALoopbackListener) {
  TempDir dir;
  RelayOptions o = LoopbackOptions(dir);
  o.AllowLoopback = true;
  auto relay = MakeRelay(std::move(o));
  ASSERT_TRUE(relay);
  // A loopback address of its own, so parallel tests on port 9 do not meet.
  const uint64_t r = base::RandomU64();
  const std::string target = "127." + std::to_string(10 + r % 200) + "." +
                             std::to_string((r >> 8) % 250) + "." +
                             std::to_string(1 + (r >> 16) % 250);
  auto listener = network::ListenUDP4OnInterface(target + ":9", "");
  ASSERT_TRUE(listener.ok()) << listener.error_text();
  ASSERT_TRUE(relay->SendWOL("02:00:5e:10:20:30", target, "").ok());
  std::vector<uint8_t> buf(2048);
  network::RecvResult got = network::RecvFrom(listener->fd(), buf, 2000);
  ASSERT_EQ(got.status, network::RecvStatus::kOk);
  buf.resize(got.size);
  auto mac = discovery::ParseMAC("02:00:5E:10:20:30");
  ASSERT_TRUE(mac.ok());
  auto want = discovery::WOLPacket(*mac);
  EXPECT_EQ(buf, std::vector<uint8_t>(want.begin(), want.end()));
  EXPECT_TRUE(HasLog(*relay, "已发送 Wake-on-LAN 魔术包 → 02:00:5E:10:20:30"));
}

// ---- RegenerateSecret ----------------------------------------------------

TEST(RegenerateSecret, RunningRelayRestartsAndEndsSessions) {
  testing::RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  ASSERT_TRUE(phone->hello());
  ASSERT_EQ(f.relay->ActiveSessionCount(), 1);
  const profile::Config before = f.relay->Config();
  const auto oldKey = RelayServerPeer::secret(*f.relay);
  const auto oldAEAD = RelayServerPeer::pskAEAD(*f.relay);
  // Only weak references to the run's sockets, so that the restart can bind
  // the same port again.
  std::vector<std::weak_ptr<relaySocket>> oldSocks;
  for (const auto& s : RelayServerPeer::runSockets(*f.relay)) oldSocks.push_back(s);
  phone.reset();
  f.v4.reset();
  f.v6.reset();

  base::Status regen = f.relay->RegenerateSecret();
  ASSERT_TRUE(regen.ok()) << regen.error_text();
  EXPECT_TRUE(f.relay->IsRunning());
  EXPECT_EQ(f.relay->ActiveSessionCount(), 0);
  EXPECT_FALSE(RelayServerPeer::runSockets(*f.relay).empty());
  for (const auto& w : oldSocks) EXPECT_TRUE(w.expired()) << "the old run's sockets are closed";
  EXPECT_TRUE(HasLog(*f.relay, "已重新生成配对密钥，请使用 iPhone 重新扫码配对"));

  profile::Config after = f.relay->Config();
  EXPECT_NE(after.Secret, before.Secret);
  EXPECT_EQ(after.ID, before.ID);
  EXPECT_EQ(OnDisk(f.dir).Secret, after.Secret);
  auto l = RelayServerPeer::Lock(*f.relay);
  auto decoded = profile::DecodeSecret(after);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(RelayServerPeer::secret(*f.relay), *decoded);
  EXPECT_NE(RelayServerPeer::secret(*f.relay), oldKey);
  EXPECT_NE(RelayServerPeer::pskAEAD(*f.relay), oldAEAD);
  EXPECT_EQ(RelayServerPeer::currentProfile(*f.relay).Secret,
            std::vector<uint8_t>(decoded->begin(), decoded->end()));
}

TEST(RegenerateSecret, StoppedRelayOnlyChangesTheKey) {
  TempDir dir;
  auto relay = MakeRelay(LoopbackOptions(dir));
  ASSERT_TRUE(relay);
  const std::string old = relay->Config().Secret;
  ASSERT_TRUE(relay->RegenerateSecret().ok());
  EXPECT_FALSE(relay->IsRunning());
  EXPECT_NE(relay->Config().Secret, old);
  EXPECT_EQ(OnDisk(dir).Secret, relay->Config().Secret);
}

// ---- Failed saves --------------------------------------------------------

// Everything a configuration change may touch, to compare before and after
// a failed save.
struct LiveState {
  profile::Config cfg;
  profile::SecretKey secret;
  const protocol::AEAD* aead;
  profile::PortSet tcp, udp;
  int maxSessions;
  std::string profileName, signalStatus, effectiveSignal;
  std::vector<uint8_t> profileSecret;
  bool operator==(const LiveState&) const = default;
};

LiveState Capture(RelayServer& r) {
  auto l = RelayServerPeer::Lock(r);
  return {RelayServerPeer::cfg(r),
          RelayServerPeer::secret(r),
          RelayServerPeer::pskAEAD(r).get(),
          RelayServerPeer::allowedTCPPorts(r),
          RelayServerPeer::allowedUDPPorts(r),
          RelayServerPeer::maxConcurrentSessions(r),
          RelayServerPeer::currentProfile(r).Name,
          RelayServerPeer::signalStatusFallback(r),
          RelayServerPeer::effectiveSignalURL(r),
          RelayServerPeer::currentProfile(r).Secret};
}

TEST(FailedSave, EveryOperationLeavesTheOldValuesLiveAndOnDisk) {
  struct Case {
    const char* what;
    std::function<base::Status(RelayServer&)> op;
  };
  const std::vector<Case> cases = {
      {"UpdateConfig name and signal",
       [](RelayServer& r) { return r.UpdateConfig("New Name", 0, "h.example", "off"); }},
      {"UpdateConfig port", [](RelayServer& r) { return r.UpdateConfig("", 50999, "", ""); }},
      {"SetRelayEnabledPref",
       [](RelayServer& r) {
         r.SetRelayEnabledPref(!r.Config().RelayEnabled);
         return base::Status(base::Err("no result"));
       }},
      {"UpdateServiceConfig",
       [](RelayServer& r) { return r.UpdateServiceConfig({"lan_web"}, {22}, 7, {9000}); }},
      {"AddWOLDevice",
       [](RelayServer& r) {
         auto d = r.AddWOLDevice("", "PC", "11:22:33:44:55:66", "", "");
         return d.ok() ? base::OkStatus() : base::Status(d.error());
       }},
      {"RemoveWOLDevice", [](RelayServer& r) { return r.RemoveWOLDevice("AA:BB:CC:DD:EE:FF"); }},
      {"RegenerateSecret", [](RelayServer& r) { return r.RegenerateSecret(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto relay = MakeRelay(LoopbackOptions(dir));
    ASSERT_TRUE(relay);
    ASSERT_TRUE(relay->AddWOLDevice("", "NAS", "aa:bb:cc:dd:ee:ff", "", "").ok());
    ASSERT_TRUE(relay->Start(0).ok());
    const auto socks = RelayServerPeer::runSockets(*relay);
    const LiveState before = Capture(*relay);
    const profile::Config disk = OnDisk(dir);
    ASSERT_EQ(disk, before.cfg);
    {
      FileSizeLimit limit;
      EXPECT_FALSE(c.op(*relay).ok());
    }
    EXPECT_EQ(Capture(*relay), before);
    EXPECT_EQ(OnDisk(dir), disk);
    EXPECT_EQ(RelayServerPeer::runSockets(*relay), socks) << "a failed save must not restart the relay";
    EXPECT_TRUE(relay->IsRunning());
    // The next change saves normally.
    ASSERT_TRUE(relay->UpdateConfig("After", 0, "", "").ok());
    EXPECT_EQ(OnDisk(dir).Name, "After");
    relay->Stop();
  }
}

// ---- Ordered saves -------------------------------------------------------

TEST(OrderedSaves, ConcurrentChangesEndWithTheNewestStateOnDisk) {
  TempDir dir;
  auto relay = MakeRelay(LoopbackOptions(dir));
  ASSERT_TRUE(relay);
  constexpr int kThreads = 4, kPerThread = 8;
  std::vector<std::jthread> workers;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", t, i);
        EXPECT_TRUE(relay->AddWOLDevice("", "", mac, "", "").ok());
        switch ((t + i) % 3) {
          case 0: relay->SetRelayEnabledPref(i % 2 == 0); break;
          case 1:
            EXPECT_TRUE(relay->UpdateServiceConfig({"ps5"}, {static_cast<uint16_t>(1000 + t)},
                                                   1 + i, {})
                            .ok());
            break;
          default:
            EXPECT_TRUE(relay->UpdateConfig("n" + std::to_string(t), 0, "", "").ok());
        }
      }
    });
  }
  workers.clear();  // joins
  const profile::Config live = relay->Config();
  EXPECT_EQ(live.WOLDevices.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(OnDisk(dir), live);
  auto l = RelayServerPeer::Lock(*relay);
  EXPECT_EQ(RelayServerPeer::lastSavedCfgGen(*relay), RelayServerPeer::cfgGen(*relay));
  EXPECT_EQ(RelayServerPeer::store(*relay)->LastSavedGeneration(), RelayServerPeer::cfgGen(*relay));
}

TEST(OrderedSaves, AnOlderSnapshotSavedLaterIsSkipped) {
  TempDir dir;
  auto relay = MakeRelay(LoopbackOptions(dir));
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->UpdateConfig("Newest", 0, "", "").ok());
  profile::Config stale = relay->Config();
  stale.Name = "Stale";
  auto l = RelayServerPeer::Lock(*relay);
  const uint64_t saved = RelayServerPeer::lastSavedCfgGen(*relay);
  ASSERT_TRUE(RelayServerPeer::saveConfigSnapshot(*relay, saved - 1, stale).ok());
  ASSERT_TRUE(RelayServerPeer::saveConfigSnapshot(*relay, saved, stale).ok());
  EXPECT_EQ(RelayServerPeer::lastSavedCfgGen(*relay), saved);
  EXPECT_EQ(OnDisk(dir).Name, "Newest");
}

}  // namespace
}  // namespace ombrix::relay
