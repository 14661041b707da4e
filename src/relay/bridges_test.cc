// LAN service bridges through a loopback relay: TCP open, data and closes
// (who sends a close and who does not), the refusal and failure texts, a
// replaced open, the per-session caps, the write-queue cap, the reliable
// window, UDP channels with their source filter, the session's end closing
// every bridge, and open/close cycles that leave nothing behind.
#include "relay/bridges.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "support/media_test_support.h"

namespace ombrix::relay {
namespace {

namespace pr = ombrix::protocol;
using testing::StreamFixture;
using testing::StreamFixtureOptions;
using namespace std::chrono_literals;

constexpr uint16_t kCaps = 0x7F;

// A TCP service on 127.0.0.1 with an ephemeral port.
class LANService {
 public:
  explicit LANService(int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  ~LANService() {
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // The next accepted connection, or -1.
  int Accept(int timeout_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return -1;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) conns_.push_back(c);
    return c;
  }
  void Close(int c) {
    conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
    ::close(c);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> conns_;
};

// Reads exactly n bytes (or until EOF / timeout).
std::string ReadN(int fd, size_t n, int timeout_ms = 2000) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) != 1) break;
    char buf[65536];
    ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

// True when the peer closed fd within timeout_ms (EOF or reset).
bool SeesClose(int fd, int timeout_ms = 1000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) != 1) return false;
    char buf[4096];
    ssize_t k = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The fixture with TCP ports allowed.
struct BridgeFixture : StreamFixture {
  explicit BridgeFixture(std::vector<uint16_t> tcpPorts, std::vector<uint16_t> udpPorts = {})
      : StreamFixture(StreamFixtureOptions{.extraUDPPorts = udpPorts, .extraTCPPorts = tcpPorts}) {}

  std::optional<pr::BridgeOpenResult> OpenTCP(uint16_t id, uint16_t port, const std::string& ip = "127.0.0.1",
                                              int timeout_ms = 6000) {
    SendReliable(pr::kChannelTCPBridge, pr::kTCPOpen, pr::EncodeBridgeOpen({id, port, ip}));
    auto m = Await(pr::kChannelTCPBridge, pr::kTCPOpenResult, timeout_ms);
    if (!m) return std::nullopt;
    return pr::DecodeBridgeOpenResult(m->Body);
  }
  std::optional<pr::BridgeOpenResult> OpenUDP(uint16_t id, uint16_t port, const std::string& ip = "127.0.0.1") {
    SendReliable(pr::kChannelUDPBridge, pr::kUDPOpen, pr::EncodeBridgeOpen({id, port, ip}));
    auto m = Await(pr::kChannelUDPBridge, pr::kUDPOpenResult);
    if (!m) return std::nullopt;
    return pr::DecodeBridgeOpenResult(m->Body);
  }
  // TCP data of one stream from the inbox until n bytes arrived.
  std::string TakeTCP(uint16_t id, size_t n, int timeout_ms = 2000, size_t* messages = nullptr) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      auto m = Await(pr::kChannelTCPBridge, pr::kTCPData, 50);
      if (!m) continue;
      auto d = pr::DecodeBridgeData(m->Body);
      if (!d || d->id != id) continue;
      out.append(reinterpret_cast<const char*>(d->data.data()), d->data.size());
      if (messages) (*messages)++;
    }
    return out;
  }
  // Like Pump, and the relay's ack datagrams acknowledge the phone's frames.
  bool PumpWithAcks(int timeout_ms) {
    auto d = phone->socket().Receive(timeout_ms);
    if (!d) return false;
    auto o = pr::OpenWithAEAD(*d, &*phone->sessionAEAD);
    if (!o) return true;
    if (o->type == pr::kTypeReliableAck) {
      rc->ProcessAck(o->plaintext);
    } else if (o->type == pr::kTypeReliableData) {
      auto rr = rc->Receive(o->plaintext);
      if (rr.ok) phone->send(pr::kTypeReliableAck, rr.ack);
      for (auto& m : rr.messages) inbox.push_back(std::move(m));
    }
    return true;
  }
  // Sends data on a stream, at most 32 frames unacknowledged (the relay
  // parks 64 frames ahead at most). False when the relay closed the stream.
  size_t SendTCP(uint16_t id, size_t total, int timeout_ms = 10000) {
    std::vector<uint8_t> chunk(890, 'q');
    size_t sent = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (sent < total && std::chrono::steady_clock::now() < until) {
      while (rc->UnackedCount() < 32 && sent < total) {
        SendReliable(pr::kChannelTCPBridge, pr::kTCPData, pr::EncodeBridgeData(id, chunk));
        sent += chunk.size();
      }
      PumpWithAcks(20);
      for (const auto& m : inbox) {
        if (m.Channel == pr::kChannelTCPBridge && m.SubType == pr::kTCPClose) return sent;
      }
    }
    return sent;
  }
  size_t TCPBridges() {
    auto s = Session();
    if (!s) return 0;
    auto l = RelayServerPeer::Lock(*relay);
    return RelayServerPeer::bridges(*s).tcpCount();
  }
  size_t UDPBridges() {
    auto s = Session();
    if (!s) return 0;
    auto l = RelayServerPeer::Lock(*relay);
    return RelayServerPeer::bridges(*s).udpCount();
  }
};

size_t CountDir(const char* path) {
  size_t n = 0;
  if (DIR* d = ::opendir(path)) {
    while (::readdir(d)) n++;
    ::closedir(d);
  }
  return n;
}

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

// ---- UDP -------------------------------------------------------------------

TEST(UDPBridges, OnlyTheTargetsWholeDatagramsComeBack) {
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
  const network::UDPEndpoint bridgeAddr = up->from;

  // Another sender to the bridge's port, a datagram too long to be whole,
  // then the target's answer: only the answer reaches the phone.
  stranger.SendTo(Bytes("spoofed"), bridgeAddr);
  target.SendTo(std::vector<uint8_t>(5000, 'L'), bridgeAddr);
  target.SendTo(Bytes("pong"), bridgeAddr);
  auto got = f.TakeMedia(1, 500);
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
  EXPECT_EQ(f.UDPBridges(), 0u);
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
    f.phone->send(pr::kTypeBridgeDatagram, pr::EncodeBridgeDatagram(3, Bytes("hi")));
    auto up = target.Receive();
    ASSERT_TRUE(up);
    auto s = f.Session();
    ASSERT_TRUE(s);
    std::shared_ptr<UDPBridge> udp;
    {
      auto l = RelayServerPeer::Lock(*f.relay);
      udp = RelayServerPeer::bridges(*s).udp(3);
    }
    ASSERT_TRUE(udp);
    if (byTimeout) {
      f.clock.Advance(kSessionSilenceTimeout + 1s);
      RelayServerPeer::tickRetransmitsAndTimeouts(*f.relay, f.clock.Now());
    } else {
      f.phone->send(pr::kTypeBye, {});
    }
    EXPECT_TRUE(SeesClose(c1, 1000));
    EXPECT_TRUE(SeesClose(c2, 1000));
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
    auto r = f.OpenTCP(static_cast<uint16_t>(1 + i % 3), svc.port());
    ASSERT_TRUE(r && r->ok);
    int c = svc.Accept();
    ASSERT_GE(c, 0);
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
  for (uint16_t i = 0; i < 10; i++) cycle(i);
  auto settle = [&] {
    auto until = std::chrono::steady_clock::now() + 2s;
    while ((f.TCPBridges() || f.UDPBridges()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
  };
  settle();
  const size_t fds0 = CountDir("/proc/self/fd"), threads0 = CountDir("/proc/self/task");
  for (uint16_t i = 10; i < 210; i++) cycle(i);
  settle();
  EXPECT_LE(CountDir("/proc/self/fd"), fds0);
  EXPECT_LE(CountDir("/proc/self/task"), threads0);
  EXPECT_EQ(f.TCPBridges(), 0u);
  EXPECT_EQ(f.UDPBridges(), 0u);
}

}  // namespace
}  // namespace ombrix::relay
