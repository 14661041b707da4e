// Probing, wake and Wake-on-LAN over real sockets on loopback, against
// small fake consoles run by the test (127.0.0.0/8 all routes to lo).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery.h"
#include "discovery/wake.h"

namespace ombrix::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One datagram as the serving thread read it. socket is an index as returned by FakeNet::Add, not
// a file descriptor, and at is the time its poll round woke, so datagrams read in one round share
// it.
struct Received {
  size_t socket;
  std::string data;
  sockaddr_in from;
  Clock::time_point at;
};

// Fake consoles: UDP sockets on loopback addresses, served by one thread.
// The handler sees every datagram and may answer through any socket, at
// once or after a delay.
class FakeNet {
 public:
  // An answer to one request. It goes back to the sender of that request, whichever socket carries
  // it, and delay counts from the time the request was read. Sending through a socket on another
  // address or port is how a test changes the reply's source.
  struct Send {
    size_t via;  // socket index
    std::string data;
    std::chrono::milliseconds delay{0};
  };
  using Handler = std::function<std::vector<Send>(const Received&)>;

  // Binds ip:port (port 0 = any); returns the socket index.
  size_t Add(const char* ip, uint16_t port) {
    // Call before Start: the serving thread walks fds_ without taking mu_, so adding a socket
    // later would race with it.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    // A failed bind marks the test as failed but still stores the descriptor, so later indices
    // keep matching the order of the Add calls.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << ip << ":" << port;
    fds_.push_back(fd);
    return fds_.size() - 1;
  }
  // Asks the kernel which port the socket got, since Add(ip, 0) leaves the choice to it. The
  // result is in host order and can go straight back into Add for a second address on the same
  // port.
  uint16_t Port(size_t i) const {
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    getsockname(fds_[i], reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }
  // The handler is stored before the thread exists, so the thread can read it without a lock. It
  // runs on that thread, so anything it shares with the test body while probes run must be atomic
  // or left unchanged.
  void Start(Handler h) {
    handler_ = std::move(h);
    thread_ = std::thread([this] { Loop(); });
  }
  // The order matters: the thread must have left Loop before its descriptors are closed. It sees
  // stop_ after at most about one 5 ms poll, and answers still waiting for their delay are
  // discarded.
  ~FakeNet() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  // Returns a copy, so a test can walk it while the thread goes on appending.
  std::vector<Received> Log() {
    std::lock_guard l(mu_);
    return log_;
  }

 private:
  struct Pending {
    Clock::time_point due;
    size_t via;
    std::string data;
    sockaddr_in to;
  };
  // Each round waits up to 5 ms, reads at most one datagram per readable socket in index order,
  // then sends the answers that are due. The short wait bounds both how late a delayed answer can
  // leave and how long shutdown takes.
  void Loop() {
    std::vector<Pending> pending;
    while (!stop_) {
      std::vector<pollfd> p;
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      ::poll(p.data(), p.size(), 5);
      auto now = Clock::now();
      for (size_t i = 0; i < p.size(); i++) {
        if (!(p[i].revents & POLLIN)) continue;
        char buf[8192];
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(fds_[i], buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) continue;
        Received r{i, std::string(buf, n), from, now};
        {
          // The lock covers the append alone and is released before the handler runs. Logging
          // comes before answering, so once a caller has a reply, the request behind it is already
          // in the log.
          std::lock_guard l(mu_);
          log_.push_back(r);
        }
        for (auto& s : handler_(r)) pending.push_back({now + s.delay, s.via, s.data, from});
      }
      // Due answers leave in the order they were queued, and one without a delay goes out in the
      // same round that read its request. erase returns the next element, so the iterator advances
      // only when nothing was removed.
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->due <= Clock::now()) {
          sendto(fds_[it->via], it->data.data(), it->data.size(), 0,
                 reinterpret_cast<sockaddr*>(&it->to), sizeof(it->to));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  std::vector<int> fds_;
  Handler handler_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Received> log_;
};

// Builds a discovery answer with LF line ends and a final zero byte. The tests below expect status
// 200 to read as ready and 620 as standby; an empty name leaves the host-name line out.
std::string Reply(int status, const std::string& id, const std::string& name = "") {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " X\nhost-id:" + id +
                  "\nhost-type:PS5\n";
  if (!name.empty()) r += "host-name:" + name + "\n";
  r += "device-discovery-protocol-version:00030010\n";
  // Appended as a char: the string literal "\0" would count as empty text and add nothing.
  r += '\0';
  return r;
}

// One send cycle and a short timeout keep the probe tests quick, as loopback answers arrive almost
// at once. The Wake tests build a plain Scanner instead, because they depend on its own defaults
// or set the wake fields themselves.
Scanner FastScanner(uint16_t port) {
  Scanner s;
  s.Port = port;
  s.Timeout = 150ms;
  s.RetryInterval = 60ms;
  s.Attempts = 1;
  return s;
}

// The console answers all three requests with the same reply, yet one entry must come back:
// repeated answers from one console merge.
TEST(ProbeIPs, ReadyConsoleWithRoundTripAndExactRequests) {
  FakeNet net;
  size_t c = net.Add("127.0.0.1", 0);
  uint16_t port = net.Port(c);
  net.Start([&](const Received&) { return std::vector<FakeNet::Send>{{c, Reply(200, "ID1", "Den")}}; });
  Scanner s = FastScanner(port);
  s.Attempts = 2;
  auto r = s.ProbeIPs({"127.0.0.1"});
  ASSERT_TRUE(r.ok()) << r.error_text();
  ASSERT_EQ(r->size(), 1u);
  const ConsoleInfo& ci = (*r)[0];
  EXPECT_EQ(ci.HostID, "ID1");
  EXPECT_EQ(ci.Name, "Den");
  EXPECT_EQ(ci.IP, "127.0.0.1");
  EXPECT_EQ(ci.State, HostState::kReady);
  ASSERT_TRUE(ci.RoundTripMs);
  // A loopback round trip normally takes far less than a millisecond, so this requires a measured
  // time to be reported as at least 1 instead of being rounded down to 0.
  EXPECT_GE(*ci.RoundTripMs, 1);
  // Two send cycles plus the round-trip request, each the exact SRCH bytes.
  auto log = net.Log();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& e : log) EXPECT_EQ(e.data, SearchRequest("ps5"));
}

// The probed console does receive the search, but both answers leave from other addresses. One of
// them comes from the probed port number, so a matching port must not be enough to accept a reply.
TEST(ProbeIPs, IgnoresRepliesFromUnprobedAddresses) {
  FakeNet net;
  size_t probed = net.Add("127.0.0.1", 0);
  uint16_t port = net.Port(probed);
  size_t spoof_addr = net.Add("127.0.0.2", port);  // not probed, right port
  size_t spoof_other = net.Add("127.0.0.3", 0);    // not probed, other port
  net.Start([&](const Received& r) {
    if (r.socket != probed) return std::vector<FakeNet::Send>{};
    return std::vector<FakeNet::Send>{{spoof_addr, Reply(200, "FAKE1")},
                                      {spoof_other, Reply(200, "FAKE2")}};
  });
  auto r = FastScanner(port).ProbeIPs({"127.0.0.1"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

// A PS4 answers a search from a random port of its own, a PS5 from the
// port it was asked on: both are the console, and the round trip is
// measured either way.
TEST(ProbeIPs, AcceptsAReplyFromAnySourcePortOfAProbedAddress) {
  // other_port sends the answer through a second socket on the same address. The last row adds a
  // second send cycle, so the console answers several times from the foreign port and must still
  // give a single entry.
  struct Case {
    const char* name;
    bool other_port;
    int attempts;
  } cases[] = {{"same port (PS5)", false, 1}, {"random port (PS4)", true, 1},
               {"random port, two cycles", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet net;
    size_t probed = net.Add("127.0.0.1", 0);
    size_t other = net.Add("127.0.0.1", 0);
    // If both sockets shared a port, the random-port rows would check nothing beyond the first
    // row.
    ASSERT_NE(net.Port(probed), net.Port(other));
    size_t via = c.other_port ? other : probed;
    net.Start([&](const Received& r) {
      if (r.socket != probed) return std::vector<FakeNet::Send>{};
      return std::vector<FakeNet::Send>{{via, Reply(620, "PS4ID", "Attic")}};
    });
    Scanner s = FastScanner(net.Port(probed));
    s.Attempts = c.attempts;
    auto r = s.ProbeIPs({"127.0.0.1"});
    ASSERT_TRUE(r.ok()) << r.error_text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].HostID, "PS4ID");
    EXPECT_EQ((*r)[0].IP, "127.0.0.1");
    EXPECT_EQ((*r)[0].State, HostState::kStandby);
    EXPECT_TRUE((*r)[0].RoundTripMs.has_value());
  }
}

TEST(ProbeIPs, ReadyIsNeverDowngradedWithinOneProbe) {
  // rtt_reply: what the console answers to the round-trip request (0 =
  // nothing). That answer only measures; it never changes the state.
  struct Case {
    // first and second are the statuses of two answers to the search, the second 20 ms later and
    // so well inside the 150 ms timeout. In the third row 620 followed by 404 ends as unknown, and
    // the 200 that answers the round-trip request must not lift it to ready.
    int first, second, rtt_reply;
    HostState want;
  } cases[] = {{200, 620, 620, HostState::kReady},
               {620, 200, 620, HostState::kReady},
               {620, 404, 200, HostState::kUnknown},
               {200, 404, 0, HostState::kReady}};
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    FakeNet net;
    size_t i = net.Add("127.0.0.1", 0);
    std::atomic<int> seen{0};
    net.Start([&](const Received&) {
      // With one send cycle, request 0 is the search and request 1 the round-trip measurement, so
      // the count tells the handler which of them it is answering.
      int n = seen++;
      if (n == 0) {
        return std::vector<FakeNet::Send>{{i, Reply(c.first, "A")}, {i, Reply(c.second, "A"), 20ms}};
      }
      // The measuring answer carries host id "B". The check for "A" below therefore also shows
      // that this answer does not replace the console's identity.
      if (n == 1 && c.rtt_reply != 0) return std::vector<FakeNet::Send>{{i, Reply(c.rtt_reply, "B")}};
      return std::vector<FakeNet::Send>{};
    });
    auto r = FastScanner(net.Port(i)).ProbeIPs({"127.0.0.1"});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].State, c.want);
    EXPECT_EQ((*r)[0].HostID, "A");
    EXPECT_EQ((*r)[0].RoundTripMs.has_value(), c.rtt_reply != 0);
  }
}

TEST(ProbeIPs, TruncatedRepliesAreDropped) {
  FakeNet net;
  size_t i = net.Add("127.0.0.1", 0);
  std::string huge = Reply(200, "BIG");
  huge.pop_back();  // no terminating zero: the whole datagram would parse
  huge += "x-pad:" + std::string(6000, 'p') + "\n";
  // Atomic because the test body sets it between the two probes while the handler reads it on the
  // serving thread.
  std::atomic<bool> also_valid{false};
  net.Start([&](const Received&) {
    std::vector<FakeNet::Send> out{{i, huge}};
    // The 10 ms delay puts the small reply behind the oversized one, so it is found only if the
    // probe goes on reading after the drop.
    if (also_valid) out.push_back({i, Reply(620, "SMALL"), 10ms});
    return out;
  });
  auto r = FastScanner(net.Port(i)).ProbeIPs({"127.0.0.1"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // A truncated datagram does not end the collection window.
  also_valid = true;
  r = FastScanner(net.Port(i)).ProbeIPs({"127.0.0.1"});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].HostID, "SMALL");
}

TEST(ProbeIPs, ConsoleTableIsCapped) {
  FakeNet net;
  size_t first = net.Add("127.0.1.1", 0);
  uint16_t port = net.Port(first);
  std::vector<std::string> ips{"127.0.1.1"};
  for (int n = 2; n <= 40; n++) {
    std::string ip = "127.0.1." + std::to_string(n);
    net.Add(ip.c_str(), port);
    ips.push_back(ip);
  }
  net.Start([&](const Received& r) {
    return std::vector<FakeNet::Send>{{r.socket, Reply(200, "C" + std::to_string(r.socket))}};
  });
  auto r = FastScanner(port).ProbeIPs(ips);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), kMaxConsoles);
  // Strictly rising keys show two things at once: the list is in address order and no address
  // appears twice.
  for (size_t k = 1; k < r->size(); k++) {
    EXPECT_LT(IPSortKey((*r)[k - 1].IP), IPSortKey((*r)[k].IP));
  }
}

TEST(ProbeIPs, EmptyAndUnparsableListsSendNothing) {
  FakeNet net;
  size_t i = net.Add("127.0.0.1", 0);
  net.Start([&](const Received&) { return std::vector<FakeNet::Send>{{i, Reply(200, "X")}}; });
  Scanner s = FastScanner(net.Port(i));
  auto empty = s.ProbeIPs({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto names = s.ProbeIPs({"ps5.lan", "127.0.0.01", "127.1", " 127.0.0.1", "fe80::1"});
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->empty());
  // Gives the serving thread several poll rounds to log a stray datagram before the log is checked
  // for being empty.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(net.Log().empty());
  // The mapped form of a probed address is probed as IPv4.
  auto mapped = s.ProbeIPs({"::ffff:127.0.0.1"});
  ASSERT_TRUE(mapped.ok());
  ASSERT_EQ(mapped->size(), 1u);
  EXPECT_EQ((*mapped)[0].IP, "127.0.0.1");
}

// Both an address that cannot be bound and text that is no address must give an error. The second
// half probes a console that stays silent, so nothing but the stop request at 50 ms can end the 30
// s wait early.
TEST(ProbeIPs, BindFailureIsAnErrorAndStopEndsTheProbe) {
  Scanner s = FastScanner(9);
  s.SourceIP = "192.0.2.1";  // not an address of this machine
  EXPECT_FALSE(s.ProbeIPs({"127.0.0.1"}).ok());
  s.SourceIP = "not-an-ip";
  EXPECT_FALSE(s.ProbeIPs({"127.0.0.1"}).ok());

  FakeNet net;
  size_t i = net.Add("127.0.0.1", 0);
  net.Start([&](const Received&) { return std::vector<FakeNet::Send>{}; });
  Scanner slow = FastScanner(net.Port(i));
  slow.Timeout = 30s;
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto t0 = Clock::now();
  auto r = slow.ProbeIPs({"127.0.0.1"}, stop.get_token());
  // Taken before the join, so the time covers the probe alone.
  auto took = Clock::now() - t0;
  canceller.join();
  EXPECT_FALSE(r.ok());       // a cancelled probe is not an empty scan
  EXPECT_LT(took, 10s);       // far below the 30 s window: the stop woke it
}

// An empty prefix is a success with no results, while a four-part address and a two-part prefix
// are refused.
TEST(ScanSubnet, PrefixRules) {
  Scanner s = FastScanner(9);
  auto empty = s.ScanSubnet("", {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(s.ScanSubnet("192.168.1.5", {}).ok());
  EXPECT_FALSE(s.ScanSubnet("192.168", {}).ok());
  EXPECT_FALSE(s.ScanLANSubnet("nonsense", "255.255.255.0", {}).ok());

  // A /28 of loopback addresses that nothing else uses (a whole /24 would
  // also reach other programs' sockets on 127.0.0.1): the console at .210 is
  // found, the excluded .211 never probed.
  FakeNet net;
  size_t i = net.Add("127.0.0.210", 0);
  size_t ex = net.Add("127.0.0.211", net.Port(i));
  net.Start([&](const Received& r) { return std::vector<FakeNet::Send>{{r.socket, Reply(200, "S")}}; });
  // The mask leaves four host bits: .209 lies in the block .208 to .223, which holds both sockets.
  // Both would answer with the same host id, so the log, not the number of results, proves that
  // .211 got no request.
  auto r = FastScanner(net.Port(i)).ScanLANSubnet("127.0.0.209", "255.255.255.240", {"127.0.0.211"});
  ASSERT_TRUE(r.ok()) << r.error_text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].IP, "127.0.0.210");
  for (const auto& e : net.Log()) EXPECT_NE(e.socket, ex);
  // A /30 next to them (.212/30: hosts .213 and .214) reaches neither.
  size_t before = net.Log().size();
  network::LANInfo lan;
  lan.IP = "127.0.0.213";
  lan.Netmask = "255.255.255.252";
  r = FastScanner(net.Port(i)).ScanLANSubnet(lan, {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(net.Log().size(), before);
}

// Attempts and interval are left at the Scanner's defaults, so the count and spacing below pin
// those defaults. The address is given with spaces around it, which Wake accepts although ProbeIPs
// refuses them.
TEST(Wake, SendsThreeSpacedRequests) {
  FakeNet net;
  size_t i = net.Add("127.0.0.1", 0);
  net.Start([&](const Received&) { return std::vector<FakeNet::Send>{}; });
  Scanner s;
  s.Port = net.Port(i);
  auto st = s.Wake(" 127.0.0.1 ", "00000000DEADBEEF");
  ASSERT_TRUE(st.ok()) << st.error_text();
  std::this_thread::sleep_for(30ms);
  auto log = net.Log();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& e : log) EXPECT_EQ(e.data, WakeupRequest("ps5", 0xDEADBEEF));
  // Only a lower bound is checked, so a slow machine that stretches the pauses does not fail the
  // test.
  for (size_t k = 1; k < log.size(); k++) EXPECT_GE(log[k].at - log[k - 1].at, 100ms);
}

// A registration key stored as the hex of its ASCII text wakes with the
// same credential as the key itself, not with the number those 16 digits
// would be.
TEST(Wake, TheASCIIHexFormOfAKeySendsTheKeysCredential) {
  FakeNet net;
  size_t i = net.Add("127.0.0.1", 0);
  net.Start([&](const Received&) { return std::vector<FakeNet::Send>{}; });
  Scanner s;
  s.Port = net.Port(i);
  // One datagram per call, so the two log entries stand for the two spellings of the key.
  s.WakeAttempts = 1;
  // The byte pairs 31 61 32 62 33 63 34 64 are the characters 1a2b3c4d, and 0x1a2b3c4d is
  // 439041101, the number both datagrams must carry.
  ASSERT_TRUE(s.Wake("127.0.0.1", "3161326233633464").ok());
  ASSERT_TRUE(s.Wake("127.0.0.1", "1a2b3c4d").ok());
  std::this_thread::sleep_for(30ms);
  auto log = net.Log();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& e : log) EXPECT_EQ(e.data, WakeupRequest("ps5", 439041101));
}

// The first request leaves at once and the stop at 50 ms falls into the first 10 s pause. The call
// must return early and still report success, because one datagram went out.
TEST(Wake, StopDuringThePausesEndsEarly) {
  FakeNet net;
  size_t i = net.Add("127.0.0.1", 0);
  net.Start([&](const Received&) { return std::vector<FakeNet::Send>{}; });
  Scanner s;
  s.Port = net.Port(i);
  s.WakeAttempts = 5;
  s.WakeInterval = 10s;
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto t0 = Clock::now();
  auto st = s.Wake("127.0.0.1", "1", stop.get_token());
  auto took = Clock::now() - t0;
  canceller.join();
  EXPECT_TRUE(st.ok());  // the first request went out
  EXPECT_LT(took, 5s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(net.Log().size(), 1u);

  // With a token that fired before the call nothing may be sent, so both calls fail and the log
  // stays at the single earlier request.
  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(s.Wake("127.0.0.1", "1", already.get_token()).ok());
  EXPECT_FALSE(SendWOLToAddrs("aa:bb:cc:dd:ee:ff", {"127.0.0.1:" + std::to_string(s.Port)}, "", "",
                              already.get_token())
                   .ok());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(net.Log().size(), 1u);
}

TEST(Wake, RefusesBadInputWithoutSending) {
  FakeNet net;
  size_t i = net.Add("127.0.0.1", 0);
  net.Start([&](const Received&) { return std::vector<FakeNet::Send>{}; });
  Scanner s;
  s.Port = net.Port(i);
  struct Case {
    const char* ip;
    const char* cred;
    std::string error;
  } cases[] = {
      {"127.0.0.1", "xyz", "唤醒凭据格式不对：需要最多 16 位十六进制字符"},
      {"127.0.0.1", "12345678901234567", "唤醒凭据格式不对：需要最多 16 位十六进制字符"},
      {"fe80::1", "1", "无效的 PS5 IPv4 地址：fe80::1"},
      {"127.0.0.01", "1", "无效的 PS5 IPv4 地址：127.0.0.01"},
      {"ps5.lan", "1", "无效的 PS5 IPv4 地址：ps5.lan"},
      // Control characters from the request never reach the message.
      {"1.2.3.4\n[fake]", "1", "无效的 PS5 IPv4 地址：1.2.3.4[fake]"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Wake(c.ip, c.cred).error_text(), c.error) << c.ip;
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(net.Log().empty());
}

// The unusable "bogus" entry is skipped without failing the call and the leading space is trimmed,
// which leaves two targets times three passes, six datagrams.
TEST(SendWOLToAddrs, ThreePassesOfTheMagicPacket) {
  FakeNet net;
  size_t a = net.Add("127.0.0.1", 0);
  size_t b = net.Add("127.0.0.2", 0);
  net.Start([&](const Received&) { return std::vector<FakeNet::Send>{}; });
  std::vector<std::string> targets{"127.0.0.1:" + std::to_string(net.Port(a)),
                                   " 127.0.0.2:" + std::to_string(net.Port(b)), "bogus"};
  auto st = SendWOLToAddrs("01-23-45-67-89-ab", targets, "127.0.0.1", "");
  ASSERT_TRUE(st.ok()) << st.error_text();
  std::this_thread::sleep_for(30ms);
  auto log = net.Log();
  ASSERT_EQ(log.size(), 6u);
  auto want = WOLPacket(MAC{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB});
  for (const auto& e : log) {
    EXPECT_EQ(e.data, std::string(want.begin(), want.end()));
    EXPECT_EQ(ntohl(e.from.sin_addr.s_addr), 0x7F000001u);  // bound to the local address
  }
  // Targets are served in list order. If both datagrams arrive within one poll round, the loop
  // still logs socket a first, as it has the lower index.
  EXPECT_EQ(log[0].socket, a);
  EXPECT_EQ(log[1].socket, b);
}

// The magic packet must be byte-identical to what Debian's wakeonlan tool
// sends for the same MAC.
TEST(SendWOLToAddrs, MatchesDebianWakeonlan) {
  if (access("/usr/bin/wakeonlan", X_OK) != 0) GTEST_SKIP() << "wakeonlan not installed";
  // The second MAC starts with FF bytes that run on from the packet's six leading ones, and it
  // holds zero bytes, so the comparison must cover the full length and not stop at a zero.
  const char* macs[] = {"01:23:45:67:89:ab", "ff:ff:ff:00:00:01", "a0:b1:c2:d3:e4:f5"};
  for (const char* mac : macs) {
    SCOPED_TRACE(mac);
    FakeNet net;
    size_t i = net.Add("127.0.0.1", 0);
    net.Start([&](const Received&) { return std::vector<FakeNet::Send>{}; });
    std::string cmd = "/usr/bin/wakeonlan -i 127.0.0.1 -p " + std::to_string(net.Port(i)) + " " +
                      mac + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Waits up to 200 times 5 ms, about a second, for n datagrams. It gives up silently; the size
    // check after each call reports a shortfall.
    auto wait_for = [&](size_t n) {
      for (int k = 0; k < 200 && net.Log().size() < n; k++) std::this_thread::sleep_for(5ms);
    };
    wait_for(1);
    ASSERT_EQ(net.Log().size(), 1u);
    std::string theirs = net.Log()[0].data;
    ASSERT_TRUE(SendWOLToAddrs(mac, {"127.0.0.1:" + std::to_string(net.Port(i))}, "", "").ok());
    // One datagram from the tool plus three passes of SendWOLToAddrs make four. Entry 0 is the
    // reference for the other three.
    wait_for(4);
    auto log = net.Log();
    ASSERT_EQ(log.size(), 4u);
    for (size_t k = 1; k < 4; k++) EXPECT_EQ(log[k].data, theirs);
    EXPECT_EQ(theirs.size(), kWOLPacketBytes);
  }
}

}  // namespace
}  // namespace ombrix::discovery
