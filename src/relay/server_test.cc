// Relay runs: start/stop cycles without leaks, serialised Start/Stop, the
// bind error of a port in use, and the event log with its file and the
// rate-limited change callback.
#include "relay/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "base/strings.h"
#include "protocol/seal.h"
#include "protocol/wire.h"
#include "support/relay_test_support.h"

namespace ombrix::relay {
namespace {

using testing::CountProcEntries;
using testing::LoopbackOptions;
using testing::PhoneSocket;
using testing::TempDir;

std::unique_ptr<RelayServer> MakeRelay(RelayOptions o) {
  auto r = NewRelayServer(std::move(o));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error_text());
  return r.ok() ? std::move(r.value()) : nullptr;
}

// A probe sealed under the relay's pairing key, sent over loopback to the
// relay's port; true when a pong came back to the phone socket.
bool ProbeOverLoopback(RelayServer& relay, bool ipv6) {
  PhoneSocket phone(ipv6);
  protocol::Probe p;
  p.echo = 42;
  auto aead = protocol::AEAD::New(relay.PairingSecret());
  if (!aead.ok()) return false;
  auto sealed = protocol::SealWithAEAD(protocol::kTypeProbe, 0, protocol::RandomNonceCounter(false),
                                       protocol::EncodeProbe(p), &*aead);
  if (!sealed.ok()) return false;
  network::UDPEndpoint to(*network::IPAddr::Parse(ipv6 ? "::1" : "127.0.0.1"), relay.BoundPort());
  if (!phone.SendTo(*sealed, to)) return false;
  auto reply = phone.Receive(2000);
  if (!reply) return false;
  auto opened = protocol::OpenWithAEAD(*reply, &*aead);
  return opened && opened->type == protocol::kTypePong;
}

bool HasLogContaining(const RelayServer& r, const std::string& text) {
  for (const std::string& l : r.Logs()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// A thread of a run may still be on its way out for a moment after Stop
// returned: a baseline is the lowest thread count over 300 ms, and a final
// count may take up to 2 s to come down to it.
int LowestThreadCount() {
  int n = CountProcEntries("/proc/self/task");
  for (int i = 0; i < 30; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = std::min(n, CountProcEntries("/proc/self/task"));
  }
  return n;
}

int ThreadCountSettledTo(int want) {
  int n = CountProcEntries("/proc/self/task");
  for (int i = 0; i < 200 && n != want; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = CountProcEntries("/proc/self/task");
  }
  return n;
}

TEST(RelayRun, HundredStartStopCyclesLeaveNoThreadOrDescriptor) {
  TempDir dir;
  auto relay = MakeRelay(LoopbackOptions(dir));
  ASSERT_TRUE(relay);
  // One warm-up run, so lazily created process state (crypto init, the
  // sanitizer's own threads) is part of the baseline.
  ASSERT_TRUE(relay->Start(0).ok());
  relay->Stop();
  const int threads = LowestThreadCount();
  const int fds = CountProcEntries("/proc/self/fd");

  for (int i = 0; i < 100; i++) {
    ASSERT_TRUE(relay->Start(0).ok()) << "cycle " << i;
    ASSERT_TRUE(relay->IsRunning());
    ASSERT_NE(relay->BoundPort(), 0);
    // The receive tasks really serve the sockets of this run.
    if (i % 25 == 0) {
      EXPECT_TRUE(ProbeOverLoopback(*relay, false)) << "cycle " << i;
      EXPECT_TRUE(ProbeOverLoopback(*relay, true)) << "cycle " << i;
    }
    relay->Stop();
    ASSERT_FALSE(relay->IsRunning());
    ASSERT_TRUE(RelayServerPeer::runSockets(*relay).empty());
  }
  EXPECT_EQ(ThreadCountSettledTo(threads), threads);
  EXPECT_EQ(CountProcEntries("/proc/self/fd"), fds);
}

TEST(RelayRun, ConcurrentStartAndStopAreSerialised) {
  TempDir dir;
  auto relay = MakeRelay(LoopbackOptions(dir));
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->Start(0).ok());
  relay->Stop();
  const int threads = LowestThreadCount();
  const int fds = CountProcEntries("/proc/self/fd");

  std::atomic<int> startFailures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; t++) {
    callers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 15; i++) {
        if (rng() % 2) {
          if (!relay->Start(0).ok()) startFailures++;
        } else {
          relay->Stop();
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  // Whatever the interleaving, the relay is in one consistent state.
  if (relay->IsRunning()) {
    EXPECT_EQ(RelayServerPeer::runSockets(*relay).size(), 2u);
    EXPECT_TRUE(ProbeOverLoopback(*relay, false));
  } else {
    EXPECT_TRUE(RelayServerPeer::runSockets(*relay).empty());
  }
  relay->Stop();
  EXPECT_EQ(startFailures.load(), 0);
  EXPECT_EQ(ThreadCountSettledTo(threads), threads);
  EXPECT_EQ(CountProcEntries("/proc/self/fd"), fds);
  // Every start was matched by exactly one stop line (runs never overlap).
  int started = 0, stopped = 0;
  for (const std::string& l : relay->Logs()) {
    started += l.find("家庭直连服务已启动") != std::string::npos;
    stopped += l.find("家庭直连服务已停止") != std::string::npos;
  }
  EXPECT_EQ(started, stopped);
}

TEST(RelayRun, SecondRelayOnAPortInUseFailsWithTheBindError) {
  TempDir dirA, dirB;
  auto a = MakeRelay(LoopbackOptions(dirA));
  auto b = MakeRelay(LoopbackOptions(dirB));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Start(0).ok());
  const uint16_t port = a->BoundPort();

  base::Status st = b->Start(port);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(base::ToLower(st.error_text()).find("address already in use"), std::string::npos)
      << st.error_text();
  EXPECT_FALSE(b->IsRunning());
  EXPECT_EQ(b->LastError(), st.error_text());
  EXPECT_TRUE(HasLogContaining(*b, "启动失败：" + st.error_text()));
  EXPECT_TRUE(RelayServerPeer::runSockets(*b).empty());
  // The first relay keeps its port and keeps answering.
  EXPECT_TRUE(a->IsRunning());
  EXPECT_TRUE(ProbeOverLoopback(*a, false));
  // The next start clears the error.
  a->Stop();
  ASSERT_TRUE(b->Start(port).ok());
  EXPECT_EQ(b->LastError(), "");
  EXPECT_EQ(b->BoundPort(), port);
}

TEST(RelayRun, LoopbackStartListensOnBothLoopbackAddressesAndLogsIt) {
  TempDir dir;
  auto relay = MakeRelay(LoopbackOptions(dir));
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->Start(0).ok());
  const uint16_t port = relay->BoundPort();
  auto socks = RelayServerPeer::runSockets(*relay);
  ASSERT_EQ(socks.size(), 2u);
  EXPECT_FALSE(socks[0]->isIPv6);
  EXPECT_TRUE(socks[1]->isIPv6);
  EXPECT_EQ(socks[1]->boundHost, "::1");
  EXPECT_EQ(socks[1]->localPort, port);
  EXPECT_TRUE(HasLogContaining(*relay, "家庭直连服务已启动，监听 UDP 端口 " + std::to_string(port) +
                                           "（含 1 个 IPv6 地址）"));
  // The pairing profile lists both loopback endpoints with the bound port.
  {
    auto l = RelayServerPeer::Lock(*relay);
    ASSERT_EQ(RelayServerPeer::currentProfile(*relay).Endpoints.size(), 2u);
    for (const auto& e : RelayServerPeer::currentProfile(*relay).Endpoints) EXPECT_EQ(e.Port, port);
  }
  relay->Stop();
  EXPECT_TRUE(HasLogContaining(*relay, "家庭直连服务已停止"));
}

TEST(RelayRun, StartWithAPortStoresItInTheConfiguration) {
  TempDir dir;
  auto relay = MakeRelay(LoopbackOptions(dir));
  ASSERT_TRUE(relay);
  // Find a free port by letting the system pick one first.
  ASSERT_TRUE(relay->Start(0).ok());
  const uint16_t port = relay->BoundPort();
  relay->Stop();
  ASSERT_TRUE(relay->Start(port).ok());
  EXPECT_EQ(relay->BoundPort(), port);
  relay->Stop();
  profile::ConfigStore reread(dir.file("config.json"));
  auto loaded = reread.LoadOrCreate("x");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->config.Port, port);
}

// A descriptor that stops being a socket under the receive task (here: /dev/null
// duplicated over it) makes the next read fail with ENOTSOCK, a fatal read
// error: the socket is retired at once and recovery is requested.
TEST(RelayRun, FatalReadErrorRetiresTheSocket) {
  for (bool ipv6 : {true, false}) {
    TempDir dir;
    auto relay = MakeRelay(LoopbackOptions(dir));
    ASSERT_TRUE(relay);
    ASSERT_TRUE(relay->Start(0).ok());
    const uint16_t port = relay->BoundPort();
    RelaySocketPtr victim = RelayServerPeer::runSockets(*relay).at(ipv6 ? 1 : 0);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    ASSERT_GE(::dup3(devnull, victim->fd(), O_CLOEXEC), 0);
    ::close(devnull);
    // The blocked read still holds the old socket: one datagram wakes it,
    // the next read meets the non-socket.
    PhoneSocket phone(ipv6);
    phone.SendTo({1, 2, 3},
                 network::UDPEndpoint(*network::IPAddr::Parse(ipv6 ? "::1" : "127.0.0.1"), port));
    const std::string want = ipv6 ? "IPv6 监听套接字异常已熔断清理（::1："
                                  : "IPv4 监听套接字异常已熔断清理（UDP " + std::to_string(port) + "：";
    for (int i = 0; i < 2000 && !HasLogContaining(*relay, want); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(HasLogContaining(*relay, want)) << ipv6;
    EXPECT_TRUE(HasLogContaining(*relay, ipv6 ? "），将自动重绑" : "），将自动恢复"));
    EXPECT_TRUE(victim->isClosed());
    EXPECT_TRUE(RelayServerPeer::networkRecoveryPending(*relay).load());
    auto left = RelayServerPeer::runSockets(*relay);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0], victim);
    {
      auto l = RelayServerPeer::Lock(*relay);
      if (ipv6) {
        EXPECT_TRUE(RelayServerPeer::globalIPv6s(*relay).empty());
      } else {
        EXPECT_FALSE(RelayServerPeer::ipv4Sock(*relay));
      }
    }
    EXPECT_TRUE(relay->IsRunning());
    relay->Stop();
  }
}

TEST(RelayConstruction, SessionMaximumIsClampedAndOptionWins) {
  struct Case {
    int option;
    int configured;
    int want;
  };
  const Case cases[] = {{0, 0, 1}, {0, 5, 5}, {3, 5, 3}, {40, 0, 16}, {0, 99, 16}, {-2, -7, 1}};
  for (const Case& c : cases) {
    TempDir dir;
    {
      profile::ConfigStore store(dir.file("config.json"));
      auto loaded = store.LoadOrCreate("n");
      ASSERT_TRUE(loaded.ok());
      profile::Config cfg = loaded->config;
      cfg.MaxConcurrentSessions = c.configured;
      ASSERT_TRUE(store.Save(cfg).ok());
    }
    RelayOptions o = LoopbackOptions(dir);
    o.MaxSessions = c.option;
    auto relay = MakeRelay(std::move(o));
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->EffectiveMaxSessions(), c.want) << c.option << "/" << c.configured;
  }
}

TEST(RelayConstruction, ExplicitAllowSetsReplaceTheComputedOnes) {
  TempDir dir;
  RelayOptions o = LoopbackOptions(dir);
  o.AllowedTCPPorts = {0, 8080};
  auto relay = MakeRelay(std::move(o));
  ASSERT_TRUE(relay);
  auto l = RelayServerPeer::Lock(*relay);
  EXPECT_EQ(RelayServerPeer::allowedTCPPorts(*relay), (profile::PortSet{8080}));
  EXPECT_TRUE(RelayServerPeer::explicitTCPPorts(*relay));
  EXPECT_FALSE(RelayServerPeer::explicitUDPPorts(*relay));
}

// ---- Event log -----------------------------------------------------------

TEST(EventLog, KeepsTheNewest240LinesWithTheClockPrefix) {
  TempDir dir;
  auto relay = MakeRelay(LoopbackOptions(dir));
  ASSERT_TRUE(relay);
  const size_t before = relay->Logs().size();
  for (int i = 0; i < 241; i++) relay->appendLog("line " + std::to_string(i));
  auto logs = relay->Logs();
  ASSERT_EQ(logs.size(), kMaxLogLines);
  EXPECT_GE(before + 241, kMaxLogLines);
  std::regex shape("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] line ([0-9]+)$");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(logs.front(), m, shape)) << logs.front();
  EXPECT_EQ(m[1], "1");  // line 0 was pushed out
  ASSERT_TRUE(std::regex_match(logs.back(), m, shape));
  EXPECT_EQ(m[1], "240");
}

RelayOptions FileLogOptions(const TempDir& dir, const base::Clock* clock = nullptr) {
  RelayOptions o = LoopbackOptions(dir, clock);
  o.BindLoopbackOnly = false;  // loopback-only relays keep no log file
  return o;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(EventLog, LinesReachTheLogFileWithModes) {
  TempDir dir;
  auto relay = MakeRelay(FileLogOptions(dir));
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->LogFilePath(), dir.file("logs") + "/Ombrix.log");
  relay->appendLog("第一行");
  relay->appendLog("second");
  relay->FlushLogFile();
  std::string text = ReadAll(relay->LogFilePath());
  // The file's lines carry the date before the in-memory form.
  std::regex shape(
      "^([0-9]{4}-[0-9]{2}-[0-9]{2}) ([0-9]{2}:[0-9]{2}:[0-9]{2} 第一行)\n"
      "[0-9]{4}-[0-9]{2}-[0-9]{2} ([0-9]{2}:[0-9]{2}:[0-9]{2} second)\n$");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, shape)) << text;
  std::vector<std::string> logs = relay->Logs();
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(m[2], logs[logs.size() - 2]);
  EXPECT_EQ(m[3], logs.back());
  struct stat st {};
  ASSERT_EQ(::stat(relay->LogFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "phone names and addresses are in it";
  ASSERT_EQ(::stat(dir.file("logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(EventLog, FileIsCutAtALineBoundaryWithinItsLastQuarterMegabyteOnceOverHalf) {
  struct Case {
    size_t initial;
    bool cut;
  };
  const Case cases[] = {{600000, true}, {524288, false}, {524289, true}, {1000, false}};
  constexpr size_t kOldLine = 100;  // 99 characters and a newline
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("logs").c_str(), 0755), 0);
    // Lines of 100 bytes; the file ends in the middle of a line of 'T's
    // (an old writer killed mid-line) so the cut has to find a boundary.
    std::string initial;
    for (size_t i = 0; initial.size() + kOldLine <= c.initial; i++) {
      std::string line = std::to_string(i);
      line.resize(kOldLine - 1, 'x');
      initial += line + "\n";
    }
    initial.resize(c.initial, 'T');
    {
      std::ofstream f(dir.file("logs") + "/Ombrix.log", std::ios::binary);
      f << initial;
    }
    auto relay = MakeRelay(FileLogOptions(dir));
    ASSERT_TRUE(relay);
    relay->appendLog("after");
    relay->FlushLogFile();
    std::string text = ReadAll(relay->LogFilePath());
    const std::string lineEnd = " after\n";
    ASSERT_GE(text.size(), lineEnd.size());
    EXPECT_EQ(text.substr(text.size() - lineEnd.size()), lineEnd);
    const size_t lineLen = 19 + lineEnd.size();  // "YYYY-MM-DD hh:mm:ss" + " after\n"
    if (c.cut) {
      EXPECT_LE(text.size(), kLogFileKeepBytes + 1024) << c.initial;
      EXPECT_GE(text.size(), kLogFileKeepBytes - 2 * kOldLine) << c.initial;
      // The kept part is the old file's tail and starts at one of its lines.
      const size_t firstNL = text.find('\n');
      ASSERT_NE(firstNL, std::string::npos);
      EXPECT_EQ(firstNL, kOldLine - 1) << c.initial;
      const std::string firstLine = text.substr(0, firstNL + 1);
      EXPECT_NE(initial.find("\n" + firstLine), std::string::npos) << firstLine;
      EXPECT_NE(text.find(initial.substr(initial.rfind('\n') + 1)), std::string::npos);
      for (const auto& e : std::filesystem::directory_iterator(dir.file("logs")))
        EXPECT_EQ(e.path().filename(), "Ombrix.log") << "no temporary file is left";
    } else {
      EXPECT_EQ(text.size(), c.initial + lineLen) << c.initial;
    }
  }
}

TEST(EventLog, ChangeCallbackIsRateLimitedUnlessForced) {
  TempDir dir;
  base::FakeClock clock;
  std::atomic<int> calls{0};
  RelayOptions o = LoopbackOptions(dir, &clock);
  o.OnChange = [&] { calls++; };
  auto relay = MakeRelay(std::move(o));
  ASSERT_TRUE(relay);
  clock.Advance(std::chrono::seconds(1));
  const int base = calls.load();
  relay->appendLog("a");
  clock.Advance(std::chrono::milliseconds(100));
  relay->appendLog("b");
  EXPECT_EQ(calls.load(), base + 1);
  RelayServerPeer::notifyChange(*relay, true);
  EXPECT_EQ(calls.load(), base + 2);
  clock.Advance(std::chrono::milliseconds(249));
  RelayServerPeer::notifyChange(*relay, false);
  EXPECT_EQ(calls.load(), base + 2);
  clock.Advance(std::chrono::milliseconds(1));
  RelayServerPeer::notifyChange(*relay, false);
  EXPECT_EQ(calls.load(), base + 3);
}

TEST(EventLog, CallbackMayReadTheRelay) {
  // The callback runs without the relay lock held, so it can take a look.
  TempDir dir;
  std::unique_ptr<RelayServer> relay;
  size_t seen = 0;
  RelayOptions o = LoopbackOptions(dir);
  o.OnChange = [&] {
    if (relay) seen = relay->Logs().size();
  };
  relay = MakeRelay(std::move(o));
  ASSERT_TRUE(relay);
  relay->appendLog("x");
  RelayServerPeer::notifyChange(*relay, true);
  EXPECT_GE(seen, 1u);
}

}  // namespace
}  // namespace ombrix::relay
