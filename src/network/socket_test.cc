/*
 * Exercises the UDP socket functions against real kernel sockets, nearly all on loopback. Most
 * tests open a receiver and a sender on ports the kernel picks, send through the function under
 * test, and then check the status, size, sender or TTL seen on the receiving side. Parts that
 * depend on IPv6 loopback or on privileges are skipped or relaxed where the system lacks them.
 * Socket options are read back directly to show what a listener sets and what a send leaves
 * unchanged.
 */
#include "network/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

namespace ombrix::network {
namespace {

// The span only points into s. A temporary string lives until the end of the full expression,
// which is enough for a send call but not for keeping the span.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A failed listen records a test failure and returns an invalid socket, so tests that go on to use
// the descriptor check valid() first where that matters.
UDPSocket MustListen4(const char* local = "127.0.0.1:0", const char* iface = "") {
  auto s = ListenUDP4OnInterface(local, iface);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error_text());
  return s.ok() ? std::move(s.value()) : UDPSocket();
}

// Actually binding to ::1 is the test, since a system can support IPv6 sockets and still have no
// loopback address for them.
bool HaveIPv6Loopback() {
  auto s = ListenUDP6OnlyOnInterface("[::1]:0", "");
  return s.ok();
}

// The loopback address of each family the send tests run over.
struct LoopbackFamily {
  bool v6;
  const char* local;
};
constexpr LoopbackFamily kLoopbackFamilies[] = {{false, "127.0.0.1:0"}, {true, "[::1]:0"}};

// A UDP socket on the family's loopback address, its port chosen by the kernel.
base::Result<UDPSocket> ListenLoopback(const LoopbackFamily& f) {
  return f.v6 ? ListenUDP6OnlyOnInterface(f.local, "") : ListenUDP4OnInterface(f.local, "");
}

// Returns -1 when the option cannot be read, so a failed getsockopt shows up as a mismatch in the
// comparisons below.
int IntOpt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof(v);
  if (::getsockopt(fd, level, opt, &v, &len) != 0) return -1;
  return v;
}

TEST(Listen, OptionsAndCloseOnExec) {
  UDPSocket s = MustListen4();
  ASSERT_TRUE(s.valid());
  EXPECT_TRUE(::fcntl(s.fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(IntOpt(s.fd(), SOL_SOCKET, SO_REUSEADDR), 0);  // never on: the port cannot be taken over
  // 0x88 is DSCP 34 (AF41) shifted left by the two ECN bits: 34 * 4 = 136.
  EXPECT_EQ(IntOpt(s.fd(), IPPROTO_IP, IP_TOS), 0x88);
  EXPECT_EQ(IntOpt(s.fd(), SOL_SOCKET, SO_PRIORITY), 5);
  // 256 KiB is the lowest step of the receive ladder. The check is a lower bound because a larger
  // step may be accepted and Linux reports twice the size that was set.
  EXPECT_GE(IntOpt(s.fd(), SOL_SOCKET, SO_RCVBUF), 256 << 10);
  auto local = s.LocalEndpoint();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->ip.ToString(), "127.0.0.1");
  EXPECT_NE(local->port, 0);
  EXPECT_FALSE(s.IsIPv6());
}

TEST(Listen, UnknownInterfaceStillGivesAWorkingSocket) {
  UDPSocket s = MustListen4("127.0.0.1:0", "no-such-if0");
  ASSERT_TRUE(s.valid());
  // An empty name shows that the binding did not take effect, and the exchange below shows that
  // the socket works all the same.
  EXPECT_EQ(BoundInterface(s.fd()), "");
  UDPSocket tx = MustListen4();
  ASSERT_TRUE(SendTo(tx.fd(), Bytes("hello"), *s.LocalEndpoint()));
  std::array<uint8_t, 64> buf{};
  RecvResult r = RecvFrom(s.fd(), buf, 2000);
  ASSERT_EQ(r.status, RecvStatus::kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r.size), "hello");
  EXPECT_EQ(r.from, *tx.LocalEndpoint());
}

TEST(Listen, Errors) {
  // This socket has to stay open through the loop, because it holds the port that the first case
  // tries to bind again.
  UDPSocket first = MustListen4();
  std::string taken = "127.0.0.1:" + std::to_string(first.LocalEndpoint()->port);
  struct Case {
    const char* local;
    bool v6;
    const char* want;  // part of the error text
  } cases[] = {
      {taken.c_str(), false, "bind: address already in use"},
      {"127.0.0.1", false, "invalid address"},
      {"127.0.0.01:0", false, "invalid address"},
      {"[::1]:0", false, "invalid address"},  // IPv6 text for an IPv4 socket
      {"127.0.0.1:0", true, "invalid address"},
      {"192.0.2.1:0", false, "bind: cannot assign requested address"},  // not ours
  };
  for (const auto& c : cases) {
    auto r = c.v6 ? ListenUDP6OnlyOnInterface(c.local, "") : ListenUDP4OnInterface(c.local, "");
    ASSERT_FALSE(r.ok()) << c.local;
    EXPECT_NE(r.error_text().find(c.want), std::string::npos) << c.local << ": " << r.error_text();
    // rfind with position 0 can only match at the start, so this checks that the text begins with
    // the network name and the address as given.
    EXPECT_EQ(r.error_text().rfind(std::string("listen ") + (c.v6 ? "udp6 " : "udp4 ") + c.local, 0), 0u)
        << r.error_text();
  }
}

TEST(Listen, IPv6OnlyDoesNotReceiveIPv4) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  // The wildcard address matters here: without IPV6_V6ONLY this socket would also receive IPv4
  // datagrams, in mapped form.
  auto s6 = ListenUDP6OnlyOnInterface(":0", "");
  ASSERT_TRUE(s6.ok()) << s6.error_text();
  EXPECT_TRUE(s6->IsIPv6());
  EXPECT_EQ(IntOpt(s6->fd(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
  EXPECT_EQ(IntOpt(s6->fd(), IPPROTO_IPV6, IPV6_TCLASS), 0x88);
  uint16_t port = s6->LocalEndpoint()->port;

  UDPSocket tx4 = MustListen4();
  ASSERT_TRUE(SendTo(tx4.fd(), Bytes("v4"), UDPEndpoint(*IPAddr::Parse("127.0.0.1"), port)));
  std::array<uint8_t, 16> buf{};
  // The IPv4 send itself succeeds, so only the silence on the IPv6 socket proves the separation.
  // The wait is short because nothing is expected.
  EXPECT_EQ(RecvFrom(s6->fd(), buf, 200).status, RecvStatus::kTimeout);

  auto tx6 = ListenUDP6OnlyOnInterface("[::1]:0", "");
  ASSERT_TRUE(tx6.ok());
  ASSERT_TRUE(SendTo(tx6->fd(), Bytes("v6"), UDPEndpoint(*IPAddr::Parse("::1"), port)));
  RecvResult r = RecvFrom(s6->fd(), buf, 2000);
  ASSERT_EQ(r.status, RecvStatus::kOk);
  EXPECT_EQ(r.size, 2u);
  EXPECT_EQ(r.from.ip.ToString(), "::1");
}

TEST(Recv, TruncatedDatagramsAreReportedNotPassedOn) {
  UDPSocket rx = MustListen4();
  UDPSocket tx = MustListen4();
  // Three datagrams are queued before the first read: one of 100 bytes, one that fits the 10-byte
  // buffer exactly, and an empty one. Reading them in order also shows that the cut-off rest of
  // the first does not leak into the second read.
  std::string big(100, 'x');
  ASSERT_TRUE(SendTo(tx.fd(), Bytes(big), *rx.LocalEndpoint()));
  ASSERT_TRUE(SendTo(tx.fd(), Bytes("tenbytes!!"), *rx.LocalEndpoint()));  // exactly fills the buffer
  ASSERT_TRUE(SendTo(tx.fd(), Bytes(""), *rx.LocalEndpoint()));            // empty datagram is a datagram
  std::array<uint8_t, 10> buf{};
  RecvResult r = RecvFrom(rx.fd(), buf, 2000);
  EXPECT_EQ(r.status, RecvStatus::kTruncated);
  EXPECT_EQ(r.size, 10u);
  r = RecvFrom(rx.fd(), buf, 2000);
  EXPECT_EQ(r.status, RecvStatus::kOk);
  EXPECT_EQ(r.size, 10u);
  r = RecvFrom(rx.fd(), buf, 2000);
  EXPECT_EQ(r.status, RecvStatus::kOk);
  // Size 0 with kOk and a valid sender is what separates an empty datagram from a shutdown.
  EXPECT_EQ(r.size, 0u);
  EXPECT_TRUE(r.from.valid());
}

TEST(Recv, TimeoutShutdownAndBadDescriptor) {
  UDPSocket rx = MustListen4();
  std::array<uint8_t, 16> buf{};
  EXPECT_EQ(RecvFrom(rx.fd(), buf, 0).status, RecvStatus::kTimeout);
  EXPECT_EQ(RecvFrom(rx.fd(), buf, 30).status, RecvStatus::kTimeout);

  // A reader blocked without timeout is woken by Shutdown.
  RecvResult blocked;
  std::thread reader([&] { blocked = RecvFrom(rx.fd(), buf); });
  // Gives the reader time to block inside the receive call, so that Shutdown has a waiting thread
  // to wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(rx.Shutdown());
  // blocked and buf belong to the reader thread until this join, so neither may be touched
  // earlier.
  reader.join();
  EXPECT_EQ(blocked.status, RecvStatus::kClosed);

  // A negative descriptor is answered with EBADF before any system call, and EBADF is on the fatal
  // list.
  RecvResult bad = RecvFrom(-1, buf);
  EXPECT_EQ(bad.status, RecvStatus::kError);
  EXPECT_TRUE(IsFatalSocketReadError(bad.error));
}

TEST(Recv, FatalErrors) {
  for (int e : {EBADF, ENOTSOCK, EINVAL, ESHUTDOWN, EADDRNOTAVAIL, ENXIO, ENODEV}) EXPECT_TRUE(IsFatalSocketReadError(e)) << e;
  // These can pass while the socket stays good, so a read loop must not give up on them.
  for (int e : {EINTR, EAGAIN, ECONNREFUSED, ENOBUFS, ENOMEM, EHOSTUNREACH}) EXPECT_FALSE(IsFatalSocketReadError(e)) << e;
}

// One datagram received with the TTL / hop limit it arrived with.
struct TTLDatagram {
  ssize_t size = -1;  // -1: nothing arrived in time
  uint8_t first = 0;  // its first byte
  int ttl = -2;       // -2: no TTL / hop-limit control message came with it
};

// Waits up to timeout_ms (0: only what is already queued) for one datagram.
TTLDatagram RecvWithTTL(int fd, bool v6, int timeout_ms) {
  TTLDatagram d;
  std::array<uint8_t, 256> buf{};
  // Aligned for cmsghdr because the kernel writes control message headers straight into this
  // array.
  alignas(cmsghdr) char control[256];
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  pollfd p{fd, POLLIN, 0};
  // A timeout and a poll error both return the defaults, so size stays -1.
  if (::poll(&p, 1, timeout_ms) != 1) return d;
  d.size = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (d.size < 0) return d;
  if (d.size > 0) d.first = buf[0];
  // Other control messages may come along, so the list is walked until the one for this family is
  // found. If none matches, ttl stays -2.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if ((!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
        (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
      std::memcpy(&d.ttl, CMSG_DATA(c), sizeof(int));
      break;
    }
  }
  return d;
}

// The TTL / hop limit of the next datagram (within 2 s), -1 when none came.
int RecvTTL(int fd, bool v6) {
  TTLDatagram d = RecvWithTTL(fd, v6, 2000);
  // Keeps two failures apart: -1 when no datagram came, -2 when one came without a TTL message.
  return d.size < 0 ? -1 : d.ttl;
}

TEST(SendWithTTL, PerDatagramAndNeverLeftOnTheSocket) {
  for (const auto& f : kLoopbackFamilies) {
    if (f.v6 && !HaveIPv6Loopback()) continue;
    auto rx = ListenLoopback(f);
    auto tx = ListenLoopback(f);
    ASSERT_TRUE(rx.ok() && tx.ok());
    int one = 1;
    // The kernel attaches the TTL or hop limit only if the receiver asks for it. Without this
    // option each read would give -2.
    ASSERT_EQ(f.v6 ? ::setsockopt(rx->fd(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof(one))
                   : ::setsockopt(rx->fd(), IPPROTO_IP, IP_RECVTTL, &one, sizeof(one)),
              0);
    int level = f.v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    int opt = f.v6 ? IPV6_UNICAST_HOPS : IP_TTL;
    int before = IntOpt(tx->fd(), level, opt);
    // A reading that is not positive names no concrete limit, so 64 is expected in its place.
    int deflt = before > 0 ? before : 64;
    UDPEndpoint to = *rx->LocalEndpoint();

    struct Step {
      int ttl;  // 0: plain SendTo
      int want;
    } steps[] = {{3, 3}, {0, deflt}, {1, 1}, {255, 255}, {0, deflt}, {-1, deflt}, {256, deflt}};
    // The plain sends come right after TTL 3 and TTL 255, where a value left on the socket would
    // show. The steps -1 and 256 lie outside 1..255 and must go out with the default.
    for (const auto& s : steps) {
      // 0 is the table's mark for a plain send, so SendToWithTTL itself is not called with 0 here.
      bool sent = s.ttl == 0 ? SendTo(tx->fd(), Bytes("p"), to) : SendToWithTTL(tx->fd(), Bytes("p"), to, s.ttl);
      ASSERT_TRUE(sent) << "ttl " << s.ttl;
      EXPECT_EQ(RecvTTL(rx->fd(), f.v6), s.want) << (f.v6 ? "v6 " : "v4 ") << "ttl " << s.ttl;
    }
    EXPECT_EQ(IntOpt(tx->fd(), level, opt), before);  // the socket option was never touched
  }
}

TEST(SendWithTTL, ConcurrentPlainSendsKeepTheDefault) {
  auto rx = ListenUDP4OnInterface("127.0.0.1:0", "");
  auto tx = ListenUDP4OnInterface("127.0.0.1:0", "");
  ASSERT_TRUE(rx.ok() && tx.ok());
  int one = 1;
  ASSERT_EQ(::setsockopt(rx->fd(), IPPROTO_IP, IP_RECVTTL, &one, sizeof(one)), 0);
  // Asks for room for all 400 datagrams. Forcing the size needs a privilege, and the result is
  // ignored because the checks below do not require that every datagram arrives.
  int big = 4 << 20;
  ::setsockopt(rx->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
  int deflt = IntOpt(tx->fd(), IPPROTO_IP, IP_TTL);
  UDPEndpoint to = *rx->LocalEndpoint();
  constexpr int kEach = 200;
  std::thread low([&] {
    for (int i = 0; i < kEach; ++i) SendToWithTTL(tx->fd(), Bytes("L"), to, 2);
  });
  std::thread plain([&] {
    for (int i = 0; i < kEach; ++i) SendTo(tx->fd(), Bytes("P"), to);
  });
  // Both senders finish before the queue is drained, so the reads below can use a timeout of 0 and
  // stop at the first empty one.
  low.join();
  plain.join();
  int low_seen = 0, plain_seen = 0, wrong = 0;
  for (int i = 0; i < 2 * kEach; ++i) {
    TTLDatagram d = RecvWithTTL(rx->fd(), /*v6=*/false, 0);
    if (d.size != 1) break;
    const int ttl = d.ttl;
    if (d.first == 'L') {
      ++low_seen;
      // Adds 1 for a datagram whose TTL belongs to the other kind of send, which would happen if
      // the TTL were set on the shared socket.
      wrong += ttl != 2;
    } else {
      ++plain_seen;
      wrong += ttl != deflt;
    }
  }
  // UDP may drop datagrams when the buffer is full, so each kind only has to appear at least once.
  EXPECT_GT(low_seen, 0);
  EXPECT_GT(plain_seen, 0);
  EXPECT_EQ(wrong, 0);
}

TEST(SendDontFragment, ArrivesWholeFromTheSocketsOwnPort) {
  for (const auto& f : kLoopbackFamilies) {
    if (f.v6 && !HaveIPv6Loopback()) continue;
    auto rx = ListenLoopback(f);
    auto tx = ListenLoopback(f);
    ASSERT_TRUE(rx.ok() && tx.ok());
    std::string payload(1200, 'd');
    // Different first and last bytes make a shifted or shortened payload visible in the
    // comparison.
    payload[0] = 'A';
    payload[1199] = 'Z';
    bool sent = SendToDontFragment(tx->fd(), Bytes(payload), *rx->LocalEndpoint());
    if (!f.v6 && !sent && ::geteuid() != 0) {
      // The IPv4 form needs CAP_NET_RAW; without it nothing may be sent.
      std::array<uint8_t, 16> buf{};
      EXPECT_EQ(RecvFrom(rx->fd(), buf, 100).status, RecvStatus::kTimeout);
      continue;
    }
    ASSERT_TRUE(sent) << (f.v6 ? "v6" : "v4");
    // Larger than the 1200 bytes sent, so the whole payload can be compared.
    std::vector<uint8_t> buf(2048);
    RecvResult r = RecvFrom(rx->fd(), buf, 2000);
    ASSERT_EQ(r.status, RecvStatus::kOk) << (f.v6 ? "v6" : "v4");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r.size), payload);  // checksum accepted
    EXPECT_EQ(r.from, *tx->LocalEndpoint());
    // The socket keeps its default path-MTU mode.
    if (!f.v6) {
      // A don't-fragment send must not work by switching the option on the shared socket, as that
      // would change other sends too.
      EXPECT_EQ(IntOpt(tx->fd(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_WANT);
    }
  }
}

TEST(SendDontFragment, RefusesWhatCannotBeSent) {
  UDPSocket tx = MustListen4();
  // One byte more than IPv4 can carry in a UDP datagram: 65535 - 20 (IP header) - 8 (UDP header) =
  // 65507.
  std::vector<uint8_t> huge(65508, 1);
  EXPECT_FALSE(SendToDontFragment(tx.fd(), huge, *UDPEndpoint::Parse("127.0.0.1:9")));
  EXPECT_FALSE(SendToDontFragment(-1, huge, *UDPEndpoint::Parse("127.0.0.1:9")));
  EXPECT_FALSE(SendToDontFragment(tx.fd(), huge, UDPEndpoint()));
}

TEST(Options, BufferLadderTakesTheFirstAcceptedSize) {
  const std::array<int, 5> ladder = {4 << 20, 2 << 20, 1 << 20, 512 << 10, 256 << 10};
  std::vector<int> tried;
  int got = FirstAcceptedSize(ladder, [&](int size) {
    tried.push_back(size);
    // Refuses 4 MiB and accepts 2 MiB, so the search has to stop after two tries and never reach 1
    // MiB.
    return size <= (2 << 20);
  });
  EXPECT_EQ(got, 2 << 20);
  EXPECT_EQ(tried, (std::vector<int>{4 << 20, 2 << 20}));
  EXPECT_EQ(FirstAcceptedSize(ladder, [](int) { return false; }), 0);
}

TEST(Options, InterfaceBindingAndBroadcast) {
  // Created directly rather than by a listener, so no interface binding or other option has been
  // applied yet.
  UDPSocket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(s.valid());
  EXPECT_EQ(BindFDToInterface(s.fd(), false, ""), InterfaceBinding::kFailed);
  EXPECT_EQ(BindFDToInterface(s.fd(), false, "no-such-if0"), InterfaceBinding::kFailed);
  // 40 characters are more than a Linux interface name can hold, which is limited to 15 plus the
  // terminator.
  EXPECT_EQ(BindFDToInterface(s.fd(), false, std::string(40, 'x')), InterfaceBinding::kFailed);
  EXPECT_FALSE(BindPacketConnToInterface(UDPSocket(), false, "lo"));
  EXPECT_FALSE(BindRawSocketToInterface(s.fd(), false, "  "));
  // The spaces around the name must be trimmed, since the name read back below is plain "lo".
  InterfaceBinding b = BindFDToInterface(s.fd(), false, " lo ");
  if (b == InterfaceBinding::kFailed && ::geteuid() != 0) GTEST_SKIP() << "SO_BINDTODEVICE not permitted here";
  EXPECT_EQ(b, InterfaceBinding::kBound);
  EXPECT_EQ(BoundInterface(s.fd()), "lo");
  EXPECT_EQ(BindFDToInterface(s.fd(), false, "lo"), InterfaceBinding::kBound);  // same interface again
  EXPECT_TRUE(EnableBroadcast(s.fd()));
  EXPECT_EQ(IntOpt(s.fd(), SOL_SOCKET, SO_BROADCAST), 1);
  EXPECT_FALSE(EnableBroadcast(-1));
}

TEST(UDPSocket, OwnershipAndClose) {
  UDPSocket a = MustListen4();
  int fd = a.fd();
  UDPSocket b = std::move(a);
  // Looking at a after the move is well defined here, because the move constructor takes the
  // descriptor with release() and leaves -1 behind.
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.fd(), fd);
  EXPECT_EQ(b.Close(), "");
  EXPECT_FALSE(b.valid());
  // A second Close finds no descriptor and reports success, so closing twice does no harm.
  EXPECT_EQ(b.Close(), "");
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // really closed
}

}  // namespace
}  // namespace ombrix::network
