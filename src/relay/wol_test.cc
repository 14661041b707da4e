// The Wake-on-LAN operations: validating and storing devices, removing
// them, and the send (targets, errors, and a magic packet that reaches a
// loopback listener).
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

// ---- Wake-on-LAN devices -------------------------------------------------

TEST(AddWOLDevice, ValidationTable) {
  // One row of input for AddWOLDevice; id and name are passed empty for each row, so only the MAC
  // and the two addresses decide the outcome.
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
    // A new directory and relay for each row keep devices saved by one row out of the list checks
    // of the next.
    TempDir dir;
    RelayOptions o = LoopbackOptions(dir);
    o.AllowLoopback = c.allowLoopback;
    auto relay = MakeRelay(std::move(o));
    ASSERT_TRUE(relay);
    auto r = relay->AddWOLDevice("", "", c.mac, c.ip, c.broadcast);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error_text(), c.wantError);
      // A refused device must leave the list untouched, so validation has to finish before
      // anything is stored.
      EXPECT_TRUE(relay->Config().WOLDevices.empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->IP, std::string(base::Trim(c.ip)));
    EXPECT_EQ(r->BroadcastIP, std::string(base::Trim(c.broadcast)));
    EXPECT_EQ(relay->Config().WOLDevices, std::vector<profile::WOLDevice>{*r});
  }
}

// With no id given, the MAC decides whether an entry is updated or added. This works because the
// MAC is brought to one form first: dashes or colons in either case end up as upper case with
// colons.
TEST(AddWOLDevice, SameMACInOtherCaseUpdatesTheOneEntry) {
  TempDir dir;
  auto relay = MakeRelay(LoopbackOptions(dir));
  ASSERT_TRUE(relay);
  auto first = relay->AddWOLDevice("", "", "aa-bb-cc-dd-ee-ff", "", "");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->MAC, "AA:BB:CC:DD:EE:FF");
  // An empty name gets a default built from the last two bytes of the MAC, here EE:FF.
  EXPECT_EQ(first->Name, "设备 EE:FF");
  EXPECT_TRUE(base::IsUUIDv4(first->ID));
  EXPECT_TRUE(HasLog(*relay, "已保存远程唤醒设备：设备 EE:FF (AA:BB:CC:DD:EE:FF)"));

  // The same MAC in mixed case finds the first entry, which keeps its ID while the name (trimmed)
  // and the IP are replaced. The list still holds one device afterwards.
  auto second = relay->AddWOLDevice("", " NAS ", "AA:bb:CC:dd:EE:ff", "10.0.0.9", "");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Name, "NAS");
  EXPECT_EQ(relay->Config().WOLDevices, std::vector<profile::WOLDevice>{*second});

  // A given id that matches replaces that entry in place; a new MAC appends.
  auto other = relay->AddWOLDevice("", "PC", "11:22:33:44:55:66", "", "");
  ASSERT_TRUE(other.ok());
  // Here the id selects the entry although the MAC is new. The list order matters below: the
  // changed entry stays at index 0 and the later one at index 1.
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
    // id-1 and id-3 hold the same MAC in different case, so removal by MAC must compare without
    // regard to case and must not stop at the first hit.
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
  // The steps share one relay and run in order, each starting from the list the previous one left.
  // A blank key and an unknown MAC change nothing, the mixed-case MAC takes id-1 and id-3
  // together, and the repeated id-2 shows that a second removal is reported as a miss.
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
    // Compared after failed steps as well, so memory and file must agree whatever the outcome.
    EXPECT_EQ(OnDisk(dir).WOLDevices, relay->Config().WOLDevices);
  }
  EXPECT_TRUE(HasLog(*relay, "已删除远程唤醒设备"));
}

// ---- SendWOL -------------------------------------------------------------

struct SentWOL {
  // The arguments of one send hook call, in the order in which the hook receives them.
  std::string mac, ip, broadcast, local, iface;
};

// The hook stands in for the network send, so this test checks which addresses SendWOL chooses and
// when it refuses, without a packet leaving the machine.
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
  // The lambda holds a reference to the local vector, so it must not be called after this test's
  // scope ends.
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
    // The recorder is shared by the rows, so it is emptied to let the size check count this row's
    // sends alone.
    sent.clear();
    base::Status st = relay->SendWOL(c.key, c.ip, c.broadcast);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error_text(), c.wantError);
      // Bad input must be refused before the hook is reached.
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

// Uses the real send path with no hook set, and compares the received bytes with the packet built
// by WOLPacket.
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
  // The socket must be bound before the send, since a UDP datagram that finds no listener is lost.
  // SendWOL takes no port, so arrival here also shows that it sends to port 9.
  auto listener = network::ListenUDP4OnInterface(target + ":9", "");
  ASSERT_TRUE(listener.ok()) << listener.error_text();
  ASSERT_TRUE(relay->SendWOL("02:00:5e:10:20:30", target, "").ok());
  // Far larger than a magic packet, so an overlong datagram would show up as a wrong size instead
  // of being cut to fit.
  std::vector<uint8_t> buf(2048);
  network::RecvResult got = network::RecvFrom(listener->fd(), buf, 2000);
  ASSERT_EQ(got.status, network::RecvStatus::kOk);
  // Cut to the received length, so the comparison below covers the length as well as the bytes.
  buf.resize(got.size);
  auto mac = discovery::ParseMAC("02:00:5E:10:20:30");
  ASSERT_TRUE(mac.ok());
  auto want = discovery::WOLPacket(*mac);
  EXPECT_EQ(buf, std::vector<uint8_t>(want.begin(), want.end()));
  EXPECT_TRUE(HasLog(*relay, "已发送 Wake-on-LAN 魔术包 → 02:00:5E:10:20:30"));
}

}  // namespace
}  // namespace ombrix::relay
