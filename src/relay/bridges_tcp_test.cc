// TCP bridges through a loopback relay: open, data and closes (who sends a
// close and who does not), the refusal and failure texts, a replaced open,
// the per-session caps, the write-queue cap and the reliable window.
#include "relay/bridges.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "support/bridge_test_support.h"

namespace ombrix::relay {
namespace {

namespace pr = ombrix::protocol;
using testing::BridgeFixture;
using testing::Bytes;
using testing::CountDir;
using testing::kCaps;
using testing::LANService;
using testing::ReadN;
using testing::SeesClose;
using testing::StreamFixture;
using testing::StreamFixtureOptions;
using namespace std::chrono_literals;

// ---- TCP -------------------------------------------------------------------

TEST(TCPBridges, DataBothWaysAndWhoSendsTheClose) {
  LANService svc;
  BridgeFixture f({svc.port()});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));

  auto r = f.OpenTCP(1, svc.port());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 1);
  EXPECT_TRUE(r->ok) << r->reason;
  int c = svc.Accept();
  ASSERT_GE(c, 0);

  // Phone to LAN, in order.
  f.SendReliable(pr::kChannelTCPBridge, pr::kTCPData, pr::EncodeBridgeData(1, Bytes("hello ")));
  f.SendReliable(pr::kChannelTCPBridge, pr::kTCPData, pr::EncodeBridgeData(1, Bytes("lan")));
  EXPECT_EQ(ReadN(c, 9), "hello lan");

  // LAN to phone: one write of 10000 bytes arrives as 896-byte messages
  // (each read cut on its own, so at most one short one per read).
  std::string big(10000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(::send(c, big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
  size_t messages = 0;
  EXPECT_EQ(f.TakeTCP(1, big.size(), 2000, &messages), big);
  EXPECT_GE(messages, (big.size() + 895) / 896);

  // The LAN side closes: one close message comes to the phone.
  ::shutdown(c, SHUT_RDWR);
  auto cl = f.Await(pr::kChannelTCPBridge, pr::kTCPClose);
  ASSERT_TRUE(cl);
  EXPECT_EQ(pr::DecodeBridgeClose(cl->Body), 1);
  EXPECT_FALSE(f.Await(pr::kChannelTCPBridge, pr::kTCPClose, 200)) << "one close only";

  // The phone closes another stream: the LAN connection ends, nothing comes back.
  ASSERT_TRUE(f.OpenTCP(2, svc.port())->ok);
  int c2 = svc.Accept();
  ASSERT_GE(c2, 0);
  f.SendReliable(pr::kChannelTCPBridge, pr::kTCPClose, pr::EncodeBridgeClose(2));
  EXPECT_TRUE(SeesClose(c2));
  EXPECT_FALSE(f.Await(pr::kChannelTCPBridge, pr::kTCPClose, 300)) << "the phone's close is not echoed";
  EXPECT_EQ(f.TCPBridges(), 0u);
}

TEST(TCPBridges, RefusalsAndConnectFailuresAnswerWithTheirTexts) {
  LANService svc;
  // A port that was listening and is no more: nothing listens there.
  uint16_t closedPort;
  {
    LANService gone;
    closedPort = gone.port();
  }
  BridgeFixture f({svc.port(), closedPort}, {5353});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  const std::string refusedText =
      "主机拒绝连接（端口 " + std::to_string(closedPort) + " 未开放，主机可能仍在待机或刚唤醒中）";
  struct Case {
    const char* name;
    bool tcp;
    std::string ip;
    uint16_t port;
    std::string want;
  } cases[] = {
      {"TCP port not allowed", true, "127.0.0.1", 9, "不允许连接的目标地址或端口"},
      {"TCP port 0", true, "127.0.0.1", 0, "不允许连接的目标地址或端口"},
      {"TCP private address outside the home LAN", true, "10.20.0.10", svc.port(), "不允许连接的目标地址或端口"},
      {"TCP public address", true, "8.8.8.8", svc.port(), "不允许连接的目标地址或端口"},
      {"TCP no address", true, "nas.local", svc.port(), "不允许连接的目标地址或端口"},
      {"TCP nothing listens", true, "127.0.0.1", closedPort, refusedText},
      {"UDP port not allowed", false, "127.0.0.1", 9, "不允许连接的目标地址或 UDP 端口"},
      {"UDP private address outside the home LAN", false, "10.20.0.10", 5353, "不允许连接的目标地址或 UDP 端口"},
      {"UDP not an IPv4 address", false, "192.168.1.300", 5353, "无效 IPv4 目标地址：192.168.1.300"},
  };
  uint16_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.tcp ? f.OpenTCP(++id, c.port, c.ip) : f.OpenUDP(++id, c.port, c.ip);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, id);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->reason, c.want);
  }
  EXPECT_EQ(f.WaitLogCount("代连主机 TCP 127.0.0.1:" + std::to_string(closedPort) + " 失败：" + refusedText, 1), 1);
  EXPECT_EQ(f.TCPBridges(), 0u);
  EXPECT_EQ(f.UDPBridges(), 0u);
  // Shorter than 5 bytes: no answer.
  auto body = pr::EncodeBridgeOpen({77, svc.port(), "127.0.0.1"});
  f.SendReliable(pr::kChannelTCPBridge, pr::kTCPOpen, std::span<const uint8_t>(body.data(), 4));
  EXPECT_FALSE(f.Await(pr::kChannelTCPBridge, pr::kTCPOpenResult, 100));
}

TEST(TCPBridges, OpenErrorTexts) {
  struct Case {
    int err;
    std::string text;
    std::string want;
  } cases[] = {
      {0, "", ""},
      {ECONNREFUSED, "dial tcp 10.0.0.2:22: Connection refused", "主机拒绝连接（端口 22 未开放，主机可能仍在待机或刚唤醒中）"},
      {0, "read: CONNECTION REFUSED by peer", "主机拒绝连接（端口 22 未开放，主机可能仍在待机或刚唤醒中）"},
      {EHOSTUNREACH, "dial tcp 10.0.0.2:22: No route to host", "家庭局域网内暂时联系不上主机（dial tcp 10.0.0.2:22: No route to host）"},
      {ENETUNREACH, "x", "家庭局域网内暂时联系不上主机（x）"},
      {EHOSTDOWN, "y", "家庭局域网内暂时联系不上主机（y）"},
      {ETIMEDOUT, "dial tcp 10.0.0.2:22: Connection timed out", "dial tcp 10.0.0.2:22: Connection timed out"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatTCPOpenError(c.err, c.text, 22), c.want) << c.text;
}

TEST(TCPBridges, AReplacedOpenIsClosedSilentlyAndItsLateFailureUnanswered) {
  LANService svc;
  BridgeFixture f({svc.port(), 9});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  // The first connect attempt to port 9 hangs until released, then fails.
  std::mutex m;
  std::condition_variable cv;
  bool release = false, entered = false;
  RelayServerPeer::bridgeDialHook(*f.relay) = [&](const network::UDPEndpoint& to) -> std::optional<int> {
    if (to.port != 9) return std::nullopt;  // the real connect
    std::unique_lock<std::mutex> l(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(l, 5s, [&] { return release; });
    return ECONNREFUSED;
  };
  f.SendReliable(pr::kChannelTCPBridge, pr::kTCPOpen, pr::EncodeBridgeOpen({5, 9, "127.0.0.1"}));
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, 2s, [&] { return entered; }));
  }
  // The same id again, to a live service: it replaces the hanging one.
  auto r = f.OpenTCP(5, svc.port());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  int c = svc.Accept();
  ASSERT_GE(c, 0);
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  // The old attempt's failure is not answered: the id is the new bridge's.
  EXPECT_FALSE(f.Await(pr::kChannelTCPBridge, pr::kTCPOpenResult, 300));
  EXPECT_FALSE(f.Await(pr::kChannelTCPBridge, pr::kTCPClose, 100));
  // The new bridge works.
  f.SendReliable(pr::kChannelTCPBridge, pr::kTCPData, pr::EncodeBridgeData(5, Bytes("still here")));
  EXPECT_EQ(ReadN(c, 10), "still here");

  // A connected bridge replaced by a new open ends silently too.
  auto r2 = f.OpenTCP(5, svc.port());
  ASSERT_TRUE(r2 && r2->ok);
  EXPECT_TRUE(SeesClose(c));
  EXPECT_FALSE(f.Await(pr::kChannelTCPBridge, pr::kTCPClose, 200));
  EXPECT_EQ(f.TCPBridges(), 1u);
}

TEST(TCPBridges, SixteenPerSessionAndSixteenUDPChannels) {
  LANService svc;
  testing::ConsoleSocket echo;
  BridgeFixture f({svc.port()}, {echo.port()});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  for (uint16_t id = 1; id <= kMaxTCPBridgesPerSession; id++) {
    auto r = f.OpenTCP(id, svc.port());
    ASSERT_TRUE(r && r->ok) << id;
    auto u = f.OpenUDP(id, echo.port());
    ASSERT_TRUE(u && u->ok) << id;
  }
  auto r = f.OpenTCP(100, svc.port());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->reason, "本会话的 TCP 连接已达上限（16 条），请先关闭不用的连接");
  auto u = f.OpenUDP(100, echo.port());
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->ok);
  EXPECT_EQ(u->reason, "本会话的 UDP 通道已达上限（16 条），请先关闭不用的通道");
  // Replacing one in use fits; after a close a new id fits again.
  EXPECT_TRUE(f.OpenTCP(3, svc.port())->ok);
  f.SendReliable(pr::kChannelTCPBridge, pr::kTCPClose, pr::EncodeBridgeClose(4));
  EXPECT_TRUE(f.OpenTCP(101, svc.port())->ok);
  EXPECT_EQ(f.TCPBridges(), kMaxTCPBridgesPerSession);
  EXPECT_EQ(f.UDPBridges(), kMaxUDPBridgesPerSession);
}

TEST(TCPBridges, AServiceThatStopsReadingEndsItsBridgeAtTheQueueCap) {
  LANService svc(4096);
  BridgeFixture f({svc.port()});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  ASSERT_TRUE(f.OpenTCP(1, svc.port())->ok);
  int c = svc.Accept();
  ASSERT_GE(c, 0);
  int small = 4096;
  ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // The service never reads. The relay takes 4 MiB into its queue beyond
  // what the sockets hold, then closes the bridge and says so.
  const size_t sent = f.SendTCP(1, 64 << 20, 20000);
  auto cl = f.Await(pr::kChannelTCPBridge, pr::kTCPClose, 2000);
  ASSERT_TRUE(cl) << "sent " << sent;
  EXPECT_LT(sent, size_t{32} << 20);
  EXPECT_GE(sent, kTCPBridgeWriteQueueLimit);
  EXPECT_EQ(f.WaitLogCount("待写入数据超过 4 MiB", 1), 1);
  EXPECT_TRUE(SeesClose(c, 2000));
  EXPECT_EQ(f.TCPBridges(), 0u);
}

TEST(TCPBridges, TheReaderWaitsAtFortyUnacknowledgedFrames) {
  LANService svc;
  BridgeFixture f({svc.port()});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  ASSERT_TRUE(f.OpenTCP(1, svc.port())->ok);
  int c = svc.Accept();
  ASSERT_GE(c, 0);
  std::string lots(200 * 896, 'w');
  std::thread writer([&] { (void)::send(c, lots.data(), lots.size(), MSG_NOSIGNAL); });
  // Read the relay's frames without acknowledging them.
  std::set<uint32_t> seqs;
  auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    auto d = f.phone->socket().Receive(50);
    if (!d) continue;
    auto o = pr::OpenWithAEAD(*d, &*f.phone->sessionAEAD);
    if (!o || o->type != pr::kTypeReliableData) continue;
    auto fr = pr::DecodeReliableFrame(o->plaintext);
    if (fr && fr->channel == pr::kChannelTCPBridge && fr->subType == pr::kTCPData) seqs.insert(fr->seq);
  }
  auto s = f.Session();
  ASSERT_TRUE(s);
  EXPECT_EQ(seqs.size(), kTCPBridgeWindow);
  EXPECT_EQ(RelayServerPeer::reliable(*s).UnackedCount(), kTCPBridgeWindow);
  // Acknowledging everything lets the rest through.
  pr::AckPayload ack{*seqs.rbegin() + 1, 0};
  f.phone->send(pr::kTypeReliableAck, pr::EncodeAck(ack));
  size_t more = 0;
  until = std::chrono::steady_clock::now() + 2s;
  while (more < 40 && std::chrono::steady_clock::now() < until) {
    auto d = f.phone->socket().Receive(50);
    if (!d) continue;
    auto o = pr::OpenWithAEAD(*d, &*f.phone->sessionAEAD);
    if (!o || o->type != pr::kTypeReliableData) continue;
    auto fr = pr::DecodeReliableFrame(o->plaintext);
    if (fr && fr->subType == pr::kTCPData && !seqs.count(fr->seq)) more++;
  }
  EXPECT_EQ(more, 40u);
  ::shutdown(c, SHUT_RDWR);
  writer.join();
}

}  // namespace
}  // namespace ombrix::relay
