// UDP bridges through a loopback relay (only the target's whole datagrams
// come back, a stop request ends them), the session's end closing every
// bridge, and open/close cycles that leave nothing behind. TCP bridges are
// in bridges_tcp_test.cc.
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

// ---- UDP -------------------------------------------------------------------

TEST(UDPBridges, OnlyTheTargetsWholeDatagramsComeBack) {
  // Both helpers stand in for hosts on the LAN side. Only target's port is on the fixture's
  // allowed UDP list; stranger never needs to be allowed, because it sends straight to the
  // bridge's socket.
  testing::ConsoleSocket target, stranger;
  BridgeFixture f({}, {target.port()});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  auto r = f.OpenUDP(7, target.port());
  ASSERT_TRUE(r && r->ok) << (r ? r->reason : "no answer");
  EXPECT_EQ(f.WaitLogCount("打开通用 UDP 隧道 #7：127.0.0.1:" + std::to_string(target.port()), 1), 1);

  f.phone->send(pr::kTypeBridgeDatagram, pr::EncodeBridgeDatagram(7, Bytes("ping")));
  auto up = target.ReceiveFrom();
  ASSERT_TRUE(up);
  EXPECT_EQ(std::string(up->data.begin(), up->data.end()), "ping");
  // The source address the target sees is the bridge's own socket. It is kept because both the
  // stranger and the target send to it below.
  const network::UDPEndpoint bridgeAddr = up->from;

  // Another sender to the bridge's port, a datagram too long to be whole,
  // then the target's answer: only the answer reaches the phone.
  stranger.SendTo(Bytes("spoofed"), bridgeAddr);
  // This one has the right sender and is dropped only because the read is truncated, so the
  // address check alone would not stop it.
  target.SendTo(std::vector<uint8_t>(5000, 'L'), bridgeAddr);
  target.SendTo(Bytes("pong"), bridgeAddr);
  auto got = f.TakeMedia(1, 500);
  // Both unwanted datagrams were sent before the answer. One that got through would show up here
  // in place of "pong", or in the second take below.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, pr::kTypeBridgeDatagram);
  auto bd = pr::DecodeBridgeDatagram(got[0].plaintext);
  ASSERT_TRUE(bd);
  EXPECT_EQ(bd->channelId, 7);
  EXPECT_EQ(std::string(bd->payload.begin(), bd->payload.end()), "pong");
  EXPECT_TRUE(f.TakeMedia(1, 200).empty());

  // A datagram for a channel that is not open goes nowhere.
  f.phone->send(pr::kTypeBridgeDatagram, pr::EncodeBridgeDatagram(8, Bytes("nobody")));
  EXPECT_FALSE(target.Receive(200));

  // The phone's close is not echoed; the socket is gone.
  f.SendReliable(pr::kChannelUDPBridge, pr::kUDPClose, pr::EncodeBridgeClose(7));
  EXPECT_FALSE(f.Await(pr::kChannelUDPBridge, pr::kUDPClose, 300));
  EXPECT_EQ(f.UDPBridges(), 0u);
  // After the close, channel 7 must act like channel 8 above, which was never opened: the datagram
  // reaches no socket.
  f.phone->send(pr::kTypeBridgeDatagram, pr::EncodeBridgeDatagram(7, Bytes("after close")));
  EXPECT_FALSE(target.Receive(200));
}

TEST(UDPBridges, AStopRequestEndsThemAndRefusesNewOnes) {
  testing::ConsoleSocket target;
  BridgeFixture f({}, {target.port()});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  ASSERT_TRUE(f.OpenUDP(1, target.port())->ok);
  ASSERT_TRUE(f.Ask(pr::kCtrlStopRequest, "", pr::kCtrlStopAck));
  // The count is read right after the stop answer, with no waiting, so the bridges must already be
  // gone when that answer arrives.
  EXPECT_EQ(f.UDPBridges(), 0u);
  // The port is the same allowed one that opened before the stop, so the refusal can only come
  // from the stopped stream.
  auto r = f.OpenUDP(2, target.port());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->reason, "本会话的串流已停止，请重新连接后再打开");
}

// ---- The session's end and cycles ------------------------------------------

TEST(Bridges, TheSessionsEndClosesEveryBridgeWithoutAMessage) {
  for (bool byTimeout : {false, true}) {
    SCOPED_TRACE(byTimeout ? "timeout" : "bye");
    LANService svc;
    testing::ConsoleSocket target;
    BridgeFixture f({svc.port()}, {target.port()});
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f.Connect(kCaps));
    ASSERT_TRUE(f.OpenTCP(1, svc.port())->ok);
    ASSERT_TRUE(f.OpenTCP(2, svc.port())->ok);
    int c1 = svc.Accept(), c2 = svc.Accept();
    ASSERT_GE(c1, 0);
    ASSERT_GE(c2, 0);
    ASSERT_TRUE(f.OpenUDP(3, target.port())->ok);
    // One datagram through the bridge proves that it is carrying data before the session is ended.
    f.phone->send(pr::kTypeBridgeDatagram, pr::EncodeBridgeDatagram(3, Bytes("hi")));
    auto up = target.Receive();
    ASSERT_TRUE(up);
    auto s = f.Session();
    ASSERT_TRUE(s);
    // The test holds its own reference, so the bridge can still be inspected after the session has
    // dropped it.
    std::shared_ptr<UDPBridge> udp;
    {
      auto l = RelayServerPeer::Lock(*f.relay);
      udp = RelayServerPeer::bridges(*s).udp(3);
    }
    ASSERT_TRUE(udp);
    if (byTimeout) {
      // The fixture's clock is moved one second past the silence limit and the tick is called by
      // hand, so the timeout case needs no real waiting.
      f.clock.Advance(kSessionSilenceTimeout + 1s);
      RelayServerPeer::tickRetransmitsAndTimeouts(*f.relay, f.clock.Now());
    } else {
      f.phone->send(pr::kTypeBye, {});
    }
    EXPECT_TRUE(SeesClose(c1, 1000));
    EXPECT_TRUE(SeesClose(c2, 1000));
    // The socket may finish closing slightly later than the TCP ends seen above, so this polls for
    // up to one second before the checks.
    auto until = std::chrono::steady_clock::now() + 1s;
    while (!udp->sock()->isClosed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(udp->isClosed());
    EXPECT_TRUE(udp->sock()->isClosed());
    EXPECT_FALSE(f.Await(pr::kChannelTCPBridge, pr::kTCPClose, 100));
  }
}

TEST(Bridges, TwoHundredOpenCloseCyclesLeaveNoDescriptorOrThread) {
  LANService svc;
  testing::ConsoleSocket target;
  BridgeFixture f({svc.port()}, {target.port()});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  auto cycle = [&](uint16_t i) {
    // The ids go round 1, 2, 3 (i = 0 gives 1, i = 2 gives 3, i = 3 gives 1 again), so the cycles
    // also cover the reuse of an id.
    auto r = f.OpenTCP(static_cast<uint16_t>(1 + i % 3), svc.port());
    ASSERT_TRUE(r && r->ok);
    int c = svc.Accept();
    ASSERT_GE(c, 0);
    // Even cycles are closed by the phone and odd ones by the LAN side. The odd case waits for the
    // relay's close message, so it cannot be taken for that of a later cycle.
    if (i % 2 == 0) {
      f.SendReliable(pr::kChannelTCPBridge, pr::kTCPClose, pr::EncodeBridgeClose(r->id));
    } else {
      ::shutdown(c, SHUT_RDWR);
      ASSERT_TRUE(f.Await(pr::kChannelTCPBridge, pr::kTCPClose));
    }
    svc.Close(c);
    auto u = f.OpenUDP(1, target.port());
    ASSERT_TRUE(u && u->ok);
    f.SendReliable(pr::kChannelUDPBridge, pr::kUDPClose, pr::EncodeBridgeClose(1));
  };
  // Ten cycles run before the baseline is taken, so that whatever is set up once and then kept is
  // not counted as a leak.
  for (uint16_t i = 0; i < 10; i++) cycle(i);
  // A bridge leaves the session's table before its pump thread returns. Empty tables are therefore
  // not enough, and the extra 100 ms gives the last threads time to exit.
  auto settle = [&] {
    auto until = std::chrono::steady_clock::now() + 2s;
    while ((f.TCPBridges() || f.UDPBridges()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
  };
  settle();
  // On Linux these directories hold one entry for each open descriptor and each thread of the
  // process.
  const size_t fds0 = CountDir("/proc/self/fd"), threads0 = CountDir("/proc/self/task");
  for (uint16_t i = 10; i < 210; i++) cycle(i);
  settle();
  // The counts may fall below the baseline, for example when a helper thread ends, so only growth
  // fails the test.
  EXPECT_LE(CountDir("/proc/self/fd"), fds0);
  EXPECT_LE(CountDir("/proc/self/task"), threads0);
  EXPECT_EQ(f.TCPBridges(), 0u);
  EXPECT_EQ(f.UDPBridges(), 0u);
}

}  // namespace
}  // namespace ombrix::relay
