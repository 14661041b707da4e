// The post-wake follow-up against the console simulator on loopback, in
// the program's private network namespace.

#include "support/console_test_support.h"

namespace ombrix::relay {
namespace {

using namespace console_testing;

// ---------------------------------------------------------------------------
// The post-wake follow-up against the console simulator on loopback.

std::string ExeDir() {
  // The simulator is looked for beside the running test binary, so the working directory does not
  // matter. An unreadable link gives an empty string.
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.parent_path().string();
}

// Port 0 lets the kernel choose; the socket closes on return, so the simulator can bind the number
// read from it. A result of 0 means that no port could be had.
uint16_t FreeUDPPort(const char* ip) {
  auto s = network::ListenUDP4OnInterface(std::string(ip) + ":0", "");
  if (!s.ok()) return 0;
  auto ep = s.value().LocalEndpoint();
  return ep ? ep->port : 0;
}

// Runs the simulator as a child process and learns what it did only from the JSON lines in its
// log. Declare it after the TempDir that holds the log: it is then destroyed first, and the child
// is gone before the directory.
class ConsoleSim {
 public:
  ConsoleSim(const TempDir& dir, std::vector<std::string> consoles) : log_(dir.file("sim.jsonl")) {
    const std::string bin = ExeDir() + "/ombrix-console-sim";
    // Returning here leaves port_ at 0, which REQUIRE_SIM takes as a reason to skip rather than to
    // fail.
    if (::access(bin.c_str(), X_OK) != 0) return;
    port_ = FreeUDPPort("127.0.0.1");
    const uint16_t ps4 = FreeUDPPort("127.0.0.1");
    std::vector<std::string> args{bin, "--ps5-port", std::to_string(port_), "--ps4-port",
                                  std::to_string(ps4), "--log", log_, "--duration", "60"};
    for (auto& c : consoles) {
      args.push_back("--console");
      args.push_back(c);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // Only stdout is silenced; what the child writes to stderr still shows in the test's output.
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, 1);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ready_ = WaitFor([this] { return Count("\"ev\":\"ready\"") > 0; });
  }
  ~ConsoleSim() {
    // pid_ stays -1 when nothing was started or fork failed, and kill(-1) would signal every
    // process the test is allowed to signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  // Lines of the log holding every needle.
  int Count(const std::string& a, const std::string& b = "") const {
    // The log is read anew from its start on each call, so polling callers see lines added since;
    // a log that does not exist yet counts as 0.
    std::ifstream f(log_);
    std::string line;
    int n = 0;
    while (std::getline(f, line)) {
      n += line.find(a) != std::string::npos && (b.empty() || line.find(b) != std::string::npos);
    }
    return n;
  }
  int Searches(const std::string& console) const {
    return Count("\"kind\":\"SRCH\"", "\"local\":\"" + console + ":" + std::to_string(port_) + "\"");
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

struct SimFixture {
  // Declared before relay, so the relay that works in it is destroyed first.
  TempDir dir;
  std::unique_ptr<RelayServer> relay;
  explicit SimFixture(uint16_t port, std::vector<std::string> statics, base::Duration wait) {
    RelayOptions o = testing::LoopbackOptions(dir);
    o.BindLoopbackOnly = false;  // the follow-up does nothing in loopback-only mode
    o.AllowLoopback = true;
    o.StaticPS5IPs = std::move(statics);
    relay = MakeRelay(o);
    // An ASSERT cannot return from a constructor, so each test checks relay itself before using
    // it.
    if (!relay) return;
    Owner(*relay).hooks().probePort = port;
    Owner(*relay).hooks().postWakeWaits.fill(wait);
    Owner(*relay).hooks().postWakeProbeTimeout = 150ms;
    // Only the follow-up probes: the run's scan task does not look.
    Owner(*relay).hooks().scanPoll = std::chrono::hours(1);
  }
  bool followUpRunning() {
    auto l = RelayServerPeer::Lock(*relay);
    return RelayServerPeer::consoles(*relay).followUpRunning();
  }
};

// A macro and not a function: GTEST_SKIP and ASSERT_TRUE return from the function they stand in,
// which must be the test body. Port 0 skips the test; a simulator that was started but never
// reported ready fails it.
#define REQUIRE_SIM(sim)                                                          \
  do {                                                                            \
    if (!(sim).port()) GTEST_SKIP() << "ombrix-console-sim is not built beside the test"; \
    ASSERT_TRUE((sim).ready());                                                   \
  } while (0)

TEST(PostWakeFollowUp, ReportsReadyOnceThenStopsProbing) {
  REQUIRE_PRIVATE_NETNS();
  TempDir simDir;
  ConsoleSim sim(simDir, {"ip=127.0.0.2,status=620,wake-after=500,name=Den,id=DEN1"});
  REQUIRE_SIM(sim);
  SimFixture f(sim.port(), {"127.0.0.2"}, 150ms);
  ASSERT_TRUE(f.relay);
  ASSERT_TRUE(f.relay->Start(0).ok());
  // The start's first scan finds the console in standby.
  ASSERT_TRUE(WaitFor([&] {
    auto h = f.relay->consolesSnapshot();
    return h.size() == 1 && h[0].State == HostState::kStandby;
  }));
  discovery::Scanner w = discovery::StandardRelayScanner();
  w.Port = sim.port();
  ASSERT_TRUE(w.Wake("127.0.0.2", "BEEF").ok());
  // Baseline taken after the start's scan, so the differences below leave that scan's searches
  // out.
  const int before = sim.Searches("127.0.0.2");
  Owner(*f.relay).handlePostWake("127.0.0.2", "");
  ASSERT_TRUE(WaitFor([&] { return CountLogs(*f.relay, "主机 Den 已开机就绪") == 1; }));
  EXPECT_TRUE(WaitFor([&] { return !f.followUpRunning(); }));
  auto hosts = f.relay->consolesSnapshot();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].State, HostState::kReady);
  EXPECT_EQ(hosts[0].HostID, "DEN1");
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    EXPECT_EQ(RelayServerPeer::consoles(*f.relay).wakeDeadlineCount(), 0u);  // the found host id's key too
  }
  // At least one standby check (a probe and its round-trip request) came
  // first, as the console takes 500 ms; no check follows the ready one.
  const int used = sim.Searches("127.0.0.2") - before;
  // With 150 ms waits the first check falls well before the 500 ms wake is over: two searches for
  // that standby check and at least one for the ready check make 3.
  EXPECT_GE(used, 3);
  // Four waits of 150 ms: a follow-up that was still probing would show in the count.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(sim.Searches("127.0.0.2") - before, used);
  EXPECT_EQ(CountLogs(*f.relay, "已开机就绪"), 1);
  f.relay->Stop();
}

TEST(PostWakeFollowUp, ASecondWakeCancelsTheFirstAndStopCancelsAny) {
  REQUIRE_PRIVATE_NETNS();
  TempDir simDir;
  ConsoleSim sim(simDir, {"ip=127.0.0.3,status=620,silent=1", "ip=127.0.0.4,status=200,name=Hall"});
  REQUIRE_SIM(sim);
  // The static address belongs to neither simulated console, so the search counts below come from
  // the follow-ups and not from the start's scan.
  SimFixture f(sim.port(), {"127.0.0.9"}, 200ms);
  ASSERT_TRUE(f.relay);
  ASSERT_TRUE(f.relay->Start(0).ok());
  Owner(*f.relay).handlePostWake("127.0.0.3", "");
  // Comes within the first follow-up's 200 ms wait, so that one is cancelled before it searches at
  // all.
  Owner(*f.relay).handlePostWake("127.0.0.4", "");
  ASSERT_TRUE(WaitFor([&] { return CountLogs(*f.relay, "主机 Hall 已开机就绪") == 1; }));
  EXPECT_EQ(sim.Searches("127.0.0.3"), 0);  // the first follow-up never probed
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    // Cancelling the first follow-up ends its probing but leaves that console's wake deadline
    // active.
    EXPECT_TRUE(RelayServerPeer::consoles(*f.relay).wakeDeadlineActive("127.0.0.3", "", f.relay->clock().Now()));
  }

  // A console that never answers: five checks, then the follow-up gives up
  // silently and clears its deadlines.
  Owner(*f.relay).handlePostWake("127.0.0.3", "ghost");
  // Five waits of 200 ms and five probe timeouts of 150 ms come to 1.75 s, so 10 s leaves ample
  // room on a slow machine.
  ASSERT_TRUE(WaitFor([&] { return !f.followUpRunning(); }, 10000ms));
  EXPECT_EQ(sim.Searches("127.0.0.3"), 5);
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    EXPECT_FALSE(RelayServerPeer::consoles(*f.relay).wakeDeadlineActive("127.0.0.3", "ghost", f.relay->clock().Now()));
  }

  // Stop ends a follow-up in the middle of a long wait.
  Owner(*f.relay).hooks().postWakeWaits.fill(std::chrono::hours(1));
  Owner(*f.relay).handlePostWake("127.0.0.3", "");
  ASSERT_TRUE(f.followUpRunning());
  const auto t = std::chrono::steady_clock::now();
  f.relay->Stop();
  // The wait is an hour long, so returning within 30 s shows that Stop cancelled it; the search
  // count stays at 5 because no probe was reached.
  EXPECT_LT(std::chrono::steady_clock::now() - t, 30s);
  EXPECT_FALSE(f.followUpRunning());
  EXPECT_EQ(sim.Searches("127.0.0.3"), 5);
}

}  // namespace
}  // namespace ombrix::relay
