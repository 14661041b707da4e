// The relay's configuration operations: validation and normalisation of each
// setting, what is live and on disk after a change, failed saves that must
// leave the old values live and on disk, and ordered saves under concurrent
// changes. The Wake-on-LAN devices and send are in wol_test.cc.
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
#include "support/config_test_support.h"
#include "support/relay_test_support.h"

namespace ombrix::relay {
namespace {

using testing::HasLog;
using testing::LoopbackOptions;
using testing::MakeRelay;
using testing::OnDisk;
using testing::TempDir;

// A relay that is not loopback-only (its signal status follows the
// setting); it is never started, so it does not touch the network.
std::unique_ptr<RelayServer> MakeLANRelay(const TempDir& dir) {
  // Starts from the loopback test options and clears one flag, so a relay from here differs from
  // the LoopbackOptions relays elsewhere in this file by that flag alone.
  RelayOptions o = LoopbackOptions(dir);
  o.BindLoopbackOnly = false;
  return MakeRelay(std::move(o));
}

std::string SignalStatus(RelayServer& r) {
  // The guard lives until after the return value is built, so the string is copied while the lock
  // is still held.
  auto l = RelayServerPeer::Lock(r);
  return RelayServerPeer::signalStatusFallback(r);
}

// The "s" key of the pairing link's payload, or "<none>".
std::string PairingSignalField(RelayServer& r) {
  std::string payload;
  {
    // The lock covers just the read of the current profile; parsing works on the local copy and
    // needs no lock.
    auto l = RelayServerPeer::Lock(r);
    payload = profile::PairingPayloadJSON(RelayServerPeer::currentProfile(r), false);
  }
  auto j = base::ParseJson(payload);
  if (!j || !j->contains("s")) return "<none>";
  return (*j)["s"].get<std::string>();
}

// A port no socket uses right now (both loopback families).
uint16_t FreeLoopbackPort() {
  // The kernel picks a port for the IPv4 socket, then the same number is tried on [::1] while the
  // first socket is still open. If another socket holds the IPv6 side, the next round gets a new
  // number, up to 20 rounds.
  for (int i = 0; i < 20; i++) {
    auto s4 = network::ListenUDP4OnInterface("127.0.0.1:0", "");
    if (!s4.ok()) continue;
    auto ep = s4->LocalEndpoint();
    if (!ep) continue;
    auto s6 = network::ListenUDP6OnlyOnInterface("[::1]:" + std::to_string(ep->port), "");
    // Both sockets go out of scope on return, which frees the port for the caller but does not
    // reserve it. Callers bind it soon after and treat 0 as failure.
    if (s6.ok()) return ep->port;
  }
  return 0;
}

// Makes every file write past a few bytes fail with EFBIG (root included):
// saves fail while config.json keeps its content.
class FileSizeLimit {
 public:
  // The old limit is stored first because the destructor needs it. The signal must be ignored
  // before the limit drops: by default SIGXFSZ ends the process, and only with it ignored does
  // write() return EFBIG.
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old_;
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor may raise
    // the soft one again without privileges. With 8 bytes, a save can start a file but cannot
    // finish a config. The limit applies to the whole process, so an instance should live no
    // longer than the one operation under test.
    lim.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undoes the constructor in reverse: the limit goes back up before SIGXFSZ gets its former
  // handler, so no write can meet the low limit with the default action in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  // A copy would restore the limit and the handler a second time, possibly in the middle of
  // another instance's life.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_;
  // What std::signal returned, which may be SIG_DFL or SIG_IGN as well as a real function.
  void (*oldHandler_)(int);
};

// ---- UpdateConfig --------------------------------------------------------

TEST(UpdateConfig, SettingsTable) {
  struct Case {
    const char* what;
    std::string name, host, signal;
    std::string wantName, wantHost, wantSignal, wantStatus, wantS;
    // When true, the effective URL must equal wantS; when false it must be empty. The "off" row
    // needs this split: its pairing link carries "off" while the relay itself has no URL to use.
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
    // Read before the change because the call below passes port 0, which must leave the stored
    // port as it is.
    const uint16_t port = relay->Config().Port;
    ASSERT_TRUE(relay->UpdateConfig(c.name, 0, c.host, c.signal).ok());
    profile::Config live = relay->Config();
    EXPECT_EQ(live.Name, c.wantName);
    EXPECT_EQ(live.Port, port);
    EXPECT_EQ(live.CustomHost, c.wantHost);
    EXPECT_EQ(live.SignalURL, c.wantSignal);
    // Compares the whole config, so a field that was changed in memory but not written fails here
    // even if no check above names it.
    EXPECT_EQ(OnDisk(dir), live);
    EXPECT_EQ(SignalStatus(*relay), c.wantStatus);
    EXPECT_EQ(PairingSignalField(*relay), c.wantS);
    {
      // Both values are read under one lock, and the block ends it before the log is searched.
      auto l = RelayServerPeer::Lock(*relay);
      EXPECT_EQ(RelayServerPeer::effectiveSignalURL(*relay), c.wantEffective ? c.wantS : "");
      EXPECT_EQ(RelayServerPeer::currentProfile(*relay).Name, c.wantName);
    }
    // The log names the trimmed argument, empty when no name was given.
    EXPECT_TRUE(HasLog(*relay, "已保存配置：名称「" + std::string(base::Trim(c.name)) +
                                   "」，端口 " + std::to_string(port)));
  }
}

// The third input has a good entry after a bad one: a single bad entry refuses the whole list
// instead of being dropped from it.
TEST(UpdateConfig, BadSignalSettingChangesNothing) {
  for (const char* bad : {"ftp://files.example", "https://", "gopher://x, https://ok.example"}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    auto relay = MakeLANRelay(dir);
    ASSERT_TRUE(relay);
    const profile::Config before = relay->Config();
    const profile::Config diskBefore = OnDisk(dir);
    const std::string statusBefore = SignalStatus(*relay);
    // The name, port and host are acceptable and differ from the stored ones, so a change applied
    // before the signal setting was checked would show up in the comparisons below.
    base::Status st = relay->UpdateConfig("Other", 50001, "h.example", bad);
    ASSERT_FALSE(st.ok());
    // The normaliser's own message must reach the caller unchanged.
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
    // Matched as a substring, so the wording around it may change without breaking the table.
    const char* reason;  // part of the error text
  };
  // The two length rows are one past their limits: 65 against 64 for the name, 254 against 253 for
  // the host.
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
    // The port and signal setting are valid here, so the refusal can come only from the name or
    // the host, and neither of the valid values may be stored with it.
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
  // This character takes three bytes in UTF-8, so the name is 192 bytes long but 64 code points.
  // It passes only if the limit counts code points rather than bytes.
  for (int i = 0; i < 64; i++) name64 += "客";
  // A bare IPv6 address is accepted in spite of its colons, whereas the table above refuses a host
  // name followed by a port.
  ASSERT_TRUE(relay->UpdateConfig(name64, 0, "2001:db8::7", "").ok());
  EXPECT_EQ(relay->Config().Name, name64);
  EXPECT_EQ(relay->Config().CustomHost, "2001:db8::7");
}

// The setting is stored as given, yet the effective URL stays empty: storing a URL and using it
// are separate steps, and the loopback-only option blocks just the second.
TEST(UpdateConfig, LoopbackOnlyRelayKeepsSignalingOff) {
  TempDir dir;
  auto relay = MakeRelay(LoopbackOptions(dir));
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->UpdateConfig("Den", 0, "", "https://a.example").ok());
  EXPECT_EQ(relay->Config().SignalURL, "https://a.example");
  EXPECT_EQ(SignalStatus(*relay), "未启用（回环测试）");
  // Taken after the SignalStatus call, which locks the relay itself.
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
  // Passes the stored signal setting back, so the name is the one argument that may differ. A new
  // name alone must not replace the sockets.
  ASSERT_TRUE(relay->UpdateConfig("Den", first, "", relay->Config().SignalURL).ok());
  EXPECT_EQ(RelayServerPeer::runSockets(*relay), socks);
  EXPECT_EQ(SignalStatus(*relay), status);
  EXPECT_TRUE(relay->Config().RelayEnabled);

  // A new port: the relay runs there, and the file says so.
  const uint16_t second = FreeLoopbackPort();
  ASSERT_NE(second, 0);
  // The restart below is triggered by a differing port, so equal numbers would make the rest of
  // the test meaningless.
  ASSERT_NE(second, first);
  ASSERT_TRUE(relay->UpdateConfig("Den", second, "", "").ok());
  EXPECT_TRUE(relay->IsRunning());
  EXPECT_EQ(relay->BoundPort(), second);
  // socks still holds the old socket objects, so a new one cannot reuse an old address and compare
  // equal by chance. Holding them is harmless here because the restart binds another port.
  EXPECT_NE(RelayServerPeer::runSockets(*relay), socks);
  EXPECT_EQ(OnDisk(dir).Port, second);
  relay->Stop();
}

// With no run to restart, the port goes straight to the live config and the file, and the change
// must not start the relay.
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
  // Three values cover both transitions, false to true and true to false, whatever the relay's
  // initial setting is.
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
    // 0 leaves the option unset. It matters in the rows whose requested maximum is 0 or negative.
    int optionMax;  // RelayOptions.MaxSessions
    std::vector<std::string> wantPresets;
    std::vector<uint16_t> wantTCP, wantUDP;
    int wantStored, wantEffective;
  };
  // In the normalised row, " LAN_WEB " is trimmed and lower-cased, "nope" is dropped as unknown
  // and the second "lan_web" as a duplicate. The ports 8080, 0, 22, 8080 become 22, 8080: zero and
  // the repeat go and the rest is sorted. An empty preset list falls back to "ps5". For the
  // maximum, 40 is capped at 16, 0 with an option of 5 stores 5, and -3 without an option stores
  // 1.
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
    // The expected sets come from the same resolver, fed with the normalised lists, so the table
    // need not repeat the ports behind a preset.
    profile::AllowedPorts want =
        profile::ResolveAllowedPorts(c.wantPresets, c.wantTCP, c.wantUDP);
    {
      auto l = RelayServerPeer::Lock(*relay);
      EXPECT_EQ(RelayServerPeer::allowedTCPPorts(*relay), want.tcp);
      EXPECT_EQ(RelayServerPeer::allowedUDPPorts(*relay), want.udp);
    }
    // The counts are those of the resolved sets, preset ports included, not the lengths of the
    // extra lists.
    EXPECT_TRUE(HasLog(*relay, "已更新通用直连白名单（TCP " + std::to_string(want.tcp.size()) +
                                   " 个 / UDP " + std::to_string(want.udp.size()) +
                                   " 个端口，最大并发 " + std::to_string(c.wantEffective) +
                                   " 台）"));
  }
}

// An allow set given in the options wins over the stored lists, separately for each protocol: TCP
// stays exactly {7000} although 22 and a preset are requested, while UDP still follows the update
// and gains 9000.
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

// ---- RegenerateSecret ----------------------------------------------------

TEST(RegenerateSecret, RunningRelayRestartsAndEndsSessions) {
  testing::RelayFixture f;
  ASSERT_TRUE(f.ok());
  auto phone = f.phone();
  ASSERT_TRUE(phone->hello());
  ASSERT_EQ(f.relay->ActiveSessionCount(), 1);
  const profile::Config before = f.relay->Config();
  const auto oldKey = RelayServerPeer::secret(*f.relay);
  // Keeps the old cipher object alive, so the new one cannot land at the same address and pass for
  // it in the comparison below.
  const auto oldAEAD = RelayServerPeer::pskAEAD(*f.relay);
  // Only weak references to the run's sockets, so that the restart can bind
  // the same port again.
  std::vector<std::weak_ptr<relaySocket>> oldSocks;
  for (const auto& s : RelayServerPeer::runSockets(*f.relay)) oldSocks.push_back(s);
  // The phone and the fixture's v4 and v6 are let go before the call, so that nothing held by the
  // test can keep an old socket alive past the restart.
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
  // The identity survives; a new key does not make this a different relay.
  EXPECT_EQ(after.ID, before.ID);
  EXPECT_EQ(OnDisk(f.dir).Secret, after.Secret);
  auto l = RelayServerPeer::Lock(*f.relay);
  // The config stores the secret in encoded form, so it is decoded once and then compared with
  // both the live key and the current profile's copy. All of them have to change together, or the
  // pairing link and the relay would disagree.
  auto decoded = profile::DecodeSecret(after);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(RelayServerPeer::secret(*f.relay), *decoded);
  EXPECT_NE(RelayServerPeer::secret(*f.relay), oldKey);
  EXPECT_NE(RelayServerPeer::pskAEAD(*f.relay), oldAEAD);
  EXPECT_EQ(RelayServerPeer::currentProfile(*f.relay).Secret,
            std::vector<uint8_t>(decoded->begin(), decoded->end()));
}

// A relay that is not running must stay stopped, since regenerating is not a request to start.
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
  // Compared by address, so even a cipher rebuilt from the same key counts as a change.
  const protocol::AEAD* aead;
  profile::PortSet tcp, udp;
  int maxSessions;
  std::string profileName, signalStatus, effectiveSignal;
  std::vector<uint8_t> profileSecret;
  // The defaulted comparison takes in each member, so a field added here is checked as soon as
  // Capture fills it.
  bool operator==(const LiveState&) const = default;
};

LiveState Capture(RelayServer& r) {
  // One lock for the whole snapshot, so the values belong to the same moment.
  auto l = RelayServerPeer::Lock(r);
  // Positional: the order must follow the fields of LiveState. The two port sets share a type, so
  // swapping them would still compile.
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

// Runs each operation against a relay that is up, with saving made to fail, and compares memory,
// file and sockets with what they were before.
TEST(FailedSave, EveryOperationLeavesTheOldValuesLiveAndOnDisk) {
  struct Case {
    const char* what;
    std::function<base::Status(RelayServer&)> op;
  };
  // The requested values are meant to differ from the live ones; a row that asked for what is
  // already set could not reveal a change left behind.
  const std::vector<Case> cases = {
      {"UpdateConfig name and signal",
       [](RelayServer& r) { return r.UpdateConfig("New Name", 0, "h.example", "off"); }},
      {"UpdateConfig port", [](RelayServer& r) { return r.UpdateConfig("", 50999, "", ""); }},
      {"SetRelayEnabledPref",
       [](RelayServer& r) {
         // Flips the current value so that there is something to roll back. The setter returns
         // nothing, so the next line supplies a fixed error to satisfy the shared check, and the
         // real proof for this row is the state comparison.
         r.SetRelayEnabledPref(!r.Config().RelayEnabled);
         return base::Status(base::Err("no result"));
       }},
      {"UpdateServiceConfig",
       [](RelayServer& r) { return r.UpdateServiceConfig({"lan_web"}, {22}, 7, {9000}); }},
      {"AddWOLDevice",
       [](RelayServer& r) {
         // Reduces the result to a status, as the shared signature needs, and drops the device.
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
    // Gives the RemoveWOLDevice row an entry to remove. It is added before the limit applies,
    // since this save has to succeed.
    ASSERT_TRUE(relay->AddWOLDevice("", "NAS", "aa:bb:cc:dd:ee:ff", "", "").ok());
    // The relay has to be running, because the port and key rows would restart it if their save
    // went through.
    ASSERT_TRUE(relay->Start(0).ok());
    const auto socks = RelayServerPeer::runSockets(*relay);
    const LiveState before = Capture(*relay);
    const profile::Config disk = OnDisk(dir);
    // Memory and file must agree at the start, otherwise "unchanged" would not mean the same thing
    // for both.
    ASSERT_EQ(disk, before.cfg);
    {
      // Scoped to the one operation: the limit is lifted before the file is read back and before
      // the later save that has to work.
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
  // Declared after the relay, so on any exit the threads are joined before the relay they use is
  // destroyed.
  std::vector<std::jthread> workers;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        char mac[32];
        // Thread and step make each address unique: thread 3, step 7 gives 02:00:00:00:03:07. No
        // add is therefore a duplicate, and the final count of 4 * 8 = 32 exposes a lost one.
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", t, i);
        EXPECT_TRUE(relay->AddWOLDevice("", "", mac, "", "").ok());
        // Offsetting by t mixes the operations across threads: at step 0, threads 0 and 3 set the
        // preference, thread 1 updates the services and thread 2 the name.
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
  // The newest generation must be the one saved, and the relay's record must agree with the
  // store's own.
  EXPECT_EQ(RelayServerPeer::lastSavedCfgGen(*relay), RelayServerPeer::cfgGen(*relay));
  EXPECT_EQ(RelayServerPeer::store(*relay)->LastSavedGeneration(), RelayServerPeer::cfgGen(*relay));
}

TEST(OrderedSaves, AnOlderSnapshotSavedLaterIsSkipped) {
  TempDir dir;
  auto relay = MakeRelay(LoopbackOptions(dir));
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->UpdateConfig("Newest", 0, "", "").ok());
  // A full copy with another name, so a wrongly accepted save is visible in the file.
  profile::Config stale = relay->Config();
  stale.Name = "Stale";
  // Held across both saveConfigSnapshot calls and the generation reads, so no other change can
  // come between them.
  auto l = RelayServerPeer::Lock(*relay);
  // Must be above 0: the type is unsigned, so saved - 1 would otherwise wrap to the largest value
  // and look like the newest generation.
  const uint64_t saved = RelayServerPeer::lastSavedCfgGen(*relay);
  ASSERT_TRUE(RelayServerPeer::saveConfigSnapshot(*relay, saved - 1, stale).ok());
  // An equal generation is skipped too, not just a smaller one. In both cases skipping reports
  // success, because a state at least as new is already on disk.
  ASSERT_TRUE(RelayServerPeer::saveConfigSnapshot(*relay, saved, stale).ok());
  EXPECT_EQ(RelayServerPeer::lastSavedCfgGen(*relay), saved);
  EXPECT_EQ(OnDisk(dir).Name, "Newest");
}

}  // namespace
}  // namespace ombrix::relay
