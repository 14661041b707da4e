// ombrix-phone's forwarders against a loopback relay: a local TCP
// connection through a TCP bridge to an echo service (a megabyte each way,
// byte for byte, then who closed), a refused target told to the local side,
// and a local UDP peer's datagrams through a UDP channel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "phone/bridge.h"
#include "support/sessions_support.h"

namespace ombrix::sessions_test {
namespace {

using phone::BridgeEvent;

// Listens on loopback and stores the chosen port in port. The caller owns the returned descriptor
// and has to close it.
int ListenTCP(uint16_t* port) { return ombrix::testsupport::ListenLoopbackTCP(port); }

// Returns a connected blocking socket that the caller must close, or -1 if connect fails. The 5 s
// receive timeout makes a recv on a bridge that never closes return -1 instead of hanging the
// test.
int ConnectTCP(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs a forwarder's Step on a thread of its own and keeps its events.
template <typename F>
class Runner {
 public:
  // stop_ is re-read between Step calls, so each call is given only 5 ms to keep the destructor's
  // join short.
  explicit Runner(F& f) : f_(f), t_([this] {
      while (!stop_) f_.Step(std::chrono::milliseconds(5));
    }) {}
  // Once this returns, no thread is inside Step any more. The forwarder must outlive its Runner,
  // which is why the tests put the Runner in an inner block.
  ~Runner() {
    stop_ = true;
    t_.join();
  }

 private:
  F& f_;
  std::atomic<bool> stop_{false};
  // Declared last on purpose: members are initialised in declaration order, so f_ and stop_ are
  // ready before the thread starts reading them.
  std::thread t_;
};

// Collects events under a mutex, because the callback may append while the test thread is
// searching the list.
struct Events {
  std::mutex mu;
  std::vector<BridgeEvent> list;
  // The callback holds a bare this, so an Events has to be declared before the forwarder that is
  // given it.
  phone::BridgeEventFn fn() {
    return [this](const BridgeEvent& e) {
      std::lock_guard<std::mutex> l(mu);
      list.push_back(e);
    };
  }
  // The first event of kind (waiting up to 3 s).
  std::optional<BridgeEvent> Wait(BridgeEvent::Kind kind) {
    // 600 tries 5 ms apart make up the 3 s. The lock is dropped before each sleep so that the
    // callback can append. Events stay in the list, so a second Wait for the same kind returns the
    // same event.
    for (int i = 0; i < 600; i++) {
      {
        std::lock_guard<std::mutex> l(mu);
        for (const auto& e : list)
          if (e.kind == kind) return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
};

TEST(PhoneForwarders, TCPThroughTheBridgeByteForByteAndWhoClosed) {
  uint16_t svcPort = 0, refusedPort = 0;
  int svc = ListenTCP(&svcPort);
  ::close(ListenTCP(&refusedPort));  // nothing listens there any more
  // Both ports are listed for the relay, so the second half meets a closed port and not a port
  // left out of the list.
  LoopbackRelay r({.allowLoopback = true, .tcpPorts = {svcPort, refusedPort}});
  ASSERT_TRUE(r.ok()) << r.error;
  auto c = r.Phone();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Hello({}, 2000ms, 2).ok());

  // An echo service that closes after echoing one megabyte.
  const size_t kBytes = 1 << 20;
  // Serves a single connection. Its close after 1 << 20 bytes is what ends the local read loop
  // below, so the far side closes first.
  std::thread echo([&] {
    int a = ::accept4(svc, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<char> buf(65536);
    size_t n = 0;
    while (n < kBytes) {
      ssize_t k = ::recv(a, buf.data(), buf.size(), 0);
      if (k <= 0) break;
      ::send(a, buf.data(), static_cast<size_t>(k), MSG_NOSIGNAL);
      n += static_cast<size_t>(k);
    }
    ::close(a);
  });

  Events ev;
  phone::TCPForwarder::Options o;
  o.target = {"127.0.0.1", svcPort};
  phone::TCPForwarder fwd(*c, o, ev.fn());
  ASSERT_TRUE(fwd.Listen().ok());
  {
    Runner<phone::TCPForwarder> run(fwd);
    int l = ConnectTCP(fwd.localPort());
    ASSERT_GE(l, 0);
    std::string out(kBytes, 0);
    // i * 7 alone repeats every 256 bytes; adding i / 4096 shifts each 4 KiB block by one. Byte 0
    // is 0, while byte 4096 is 28672 + 1, which is 1 modulo 256. All 256 blocks differ, so a
    // swapped or repeated block shows up.
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<char>(i * 7 + i / 4096);
    // Sending needs its own thread: if nobody read the echo meanwhile, the buffers in both
    // directions could fill up and block everyone.
    std::thread writer([&] { ::send(l, out.data(), out.size(), MSG_NOSIGNAL); });
    std::string back;
    std::vector<char> buf(65536);
    for (;;) {
      ssize_t k = ::recv(l, buf.data(), buf.size(), 0);
      if (k <= 0) break;  // the service's close, through the bridge
      back.append(buf.data(), static_cast<size_t>(k));
    }
    writer.join();
    ::close(l);
    EXPECT_EQ(back.size(), out.size());
    EXPECT_TRUE(back == out) << "the echo differs";
    auto opened = ev.Wait(BridgeEvent::Kind::kOpen);
    ASSERT_TRUE(opened);
    auto closed = ev.Wait(BridgeEvent::Kind::kClosed);
    ASSERT_TRUE(closed);
    // The local socket was still open when the read loop saw the end, so the close has to be put
    // down to the relay side, with all 1048576 bytes counted.
    EXPECT_EQ(closed->text, "relay");
    EXPECT_EQ(closed->down, kBytes);
  }
  echo.join();
  ::close(svc);

  // A refused target: the local connection is closed, the reason reported.
  Events ev2;
  o.target = {"127.0.0.1", refusedPort};
  phone::TCPForwarder fwd2(*c, o, ev2.fn());
  ASSERT_TRUE(fwd2.Listen().ok());
  {
    Runner<phone::TCPForwarder> run(fwd2);
    // Connecting succeeds even though the target refuses, because the forwarder's own listener
    // takes the connection. The refusal only shows in the recv below, as 0 for a plain close or -1
    // for an error.
    int l = ConnectTCP(fwd2.localPort());
    ASSERT_GE(l, 0);
    char b;
    EXPECT_LE(::recv(l, &b, 1, 0), 0);
    ::close(l);
    auto failed = ev2.Wait(BridgeEvent::Kind::kOpenFailed);
    ASSERT_TRUE(failed);
    // The whole message is compared, port included, so a change to its wording must be made here
    // too.
    EXPECT_EQ(failed->text,
              "主机拒绝连接（端口 " + std::to_string(refusedPort) + " 未开放，主机可能仍在待机或刚唤醒中）");
  }
  c->Bye();
}

TEST(PhoneForwarders, UDPPeersGetAChannelEach) {
  auto target = network::ListenUDP4OnInterface("127.0.0.1:0", "");
  ASSERT_TRUE(target.ok());
  const uint16_t tport = target->LocalEndpoint()->port;
  LoopbackRelay r({.allowLoopback = true, .udpPorts = {tport}});
  ASSERT_TRUE(r.ok()) << r.error;
  auto c = r.Phone();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Hello({}, 2000ms, 2).ok());
  std::atomic<bool> stop{false};
  // The short wait in RecvFrom brings the loop back to stop; without it the join at the end could
  // block once the datagrams cease.
  std::thread echo([&] {
    std::vector<uint8_t> buf(65536);
    while (!stop) {
      auto rr = network::RecvFrom(target->fd(), buf, 20);
      if (rr.status == network::RecvStatus::kOk) network::SendTo(target->fd(), {buf.data(), rr.size}, rr.from);
    }
  });
  Events ev;
  phone::UDPForwarder::Options o;
  o.target = {"127.0.0.1", tport};
  phone::UDPForwarder fwd(*c, o, ev.fn());
  ASSERT_TRUE(fwd.Listen().ok());
  {
    Runner<phone::UDPForwarder> run(fwd);
    const network::UDPEndpoint local(*network::IPAddr::Parse("127.0.0.1"), fwd.localPort());
    for (int peer = 0; peer < 2; peer++) {
      // Each round binds a fresh socket to a port of its own, and that source address is what
      // makes it a separate peer to the forwarder.
      auto s = network::ListenUDP4OnInterface("127.0.0.1:0", "");
      ASSERT_TRUE(s.ok());
      std::vector<uint8_t> buf(65536);
      // One datagram is in flight at a time, so each reply can be compared exactly. The text holds
      // peer and index, so a late reply or one meant for the other peer would not match.
      for (int i = 0; i < 50; i++) {
        std::string msg = "peer " + std::to_string(peer) + " datagram " + std::to_string(i);
        network::SendTo(s->fd(), {reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, local);
        auto rr = network::RecvFrom(s->fd(), buf, 2000);
        ASSERT_EQ(rr.status, network::RecvStatus::kOk) << msg;
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(rr.size)), msg);
      }
    }
    EXPECT_TRUE(ev.Wait(BridgeEvent::Kind::kOpen));
  }
  // Read after the Runner has joined, so no Step runs alongside. A hundred datagrams from two
  // sockets still count as two peers.
  EXPECT_EQ(fwd.peers(), 2u);
  stop = true;
  echo.join();
  c->Bye();
}

}  // namespace
}  // namespace ombrix::sessions_test
