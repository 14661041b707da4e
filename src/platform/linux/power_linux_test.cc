// The keep-awake holder against a stand-in systemd-inhibit (a script that
// records its pid and arguments and then sleeps), and the thread/process
// raise as root and as an ordinary user.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "profile/test_tmpdir.h"

namespace ombrix::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A process counts as gone when it no longer exists or is a zombie.
bool Alive(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// "Name:\tvalue" from /proc/<pid>/status.
std::string StatusField(pid_t pid, const std::string& name) {
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (base::StartsWith(line, name + ":")) return base::Trim(line.substr(name.size() + 1));
  return "";
}

std::vector<std::string> OpenFds(pid_t pid) {
  std::vector<std::string> fds;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    fds.push_back(e.path().filename().string());
  std::sort(fds.begin(), fds.end());
  return fds;
}

class KeepAwakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls_ = tmp_.Sub("calls");
    exe_ = tmp_.Sub("systemd-inhibit");
    // Records "<pid> <args>" and becomes the sleeper, so the holder's pid is
    // the recorded one.
    std::ofstream(exe_) << "#!/bin/sh\necho \"$$ $*\" >> " << calls_ << "\nexec sleep 600\n";
    ::chmod(exe_.c_str(), 0755);
  }

  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const std::string& l : base::Split(ReadText(calls_), '\n'))
      if (!l.empty()) out.push_back(l);
    return out;
  }
  // The holder's record appears once its shell has run the first line.
  std::string WaitForCall(size_t n) {
    for (int i = 0; i < 300 && Calls().size() < n; i++) std::this_thread::sleep_for(milliseconds(10));
    std::vector<std::string> c = Calls();
    return c.size() >= n ? c[n - 1] : "";
  }

  testing::TempDir tmp_;
  std::string calls_, exe_;
};

TEST_F(KeepAwakeTest, OneHolderWhileRunningNoneAfterStopAndReplacedWhenKilled) {
  internal::KeepAwake k(exe_, internal::InhibitorArgs());
  k.Prevent();
  k.Prevent();  // a second start keeps the running holder
  pid_t first = k.holder_pid();
  ASSERT_GT(first, 0);
  std::string call = WaitForCall(1);
  EXPECT_EQ(call, std::to_string(first) +
                      " --what=sleep:idle --who=Ombrix --why=Ombrix 正在中转手机与主机之间的串流 "
                      "--mode=block sleep infinity");
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(Calls().size(), 1u);
  EXPECT_TRUE(Alive(first));

  k.Allow();  // returns once the holder is gone
  EXPECT_FALSE(Alive(first));
  EXPECT_EQ(k.holder_pid(), 0);
  k.Allow();  // without a holder: nothing

  k.Prevent();
  pid_t second = k.holder_pid();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  WaitForCall(2);
  ASSERT_EQ(::kill(second, SIGKILL), 0);  // killed from outside
  for (int i = 0; i < 300 && k.holder_pid() != 0; i++) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(k.holder_pid(), 0);
  k.Prevent();  // the next start replaces it
  pid_t third = k.holder_pid();
  EXPECT_GT(third, 0);
  EXPECT_NE(third, second);
  WaitForCall(3);
  EXPECT_EQ(Calls().size(), 3u);
  k.Allow();
  EXPECT_FALSE(Alive(third));
}

TEST_F(KeepAwakeTest, HolderStartsWithCleanSignalStateAndNoInheritedDescriptors) {
  // What the core has when it starts one: SIGINT/SIGTERM blocked in every
  // thread, SIGPIPE ignored, and descriptors without close-on-exec.
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);

  internal::KeepAwake k(exe_, internal::InhibitorArgs());
  k.Prevent();
  pid_t pid = k.holder_pid();
  ASSERT_GT(pid, 0);
  WaitForCall(1);  // the script has exec'ed sleep
  EXPECT_EQ(StatusField(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(StatusField(pid, "SigIgn"), "0000000000000000");
  EXPECT_THAT(OpenFds(pid), ::testing::ElementsAre("0", "1", "2"));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2").string(), "/dev/null");
  k.Allow();

  ::close(leaked);
  ::signal(SIGPIPE, old_pipe);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

TEST_F(KeepAwakeTest, AMissingToolIsSilentAndHoldsNothing) {
  internal::KeepAwake k(tmp_.Sub("no-such-tool"), internal::InhibitorArgs());
  k.Prevent();
  EXPECT_EQ(k.holder_pid(), 0);
  k.Allow();
}

TEST_F(KeepAwakeTest, HolderEndsWithinASecondWhenTheCoreIsKilled) {
  // The test becomes the reaper of orphans, so the holder's end can be
  // seen even where init does not reap.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t core = ::fork();
  ASSERT_GE(core, 0);
  if (core == 0) {  // a process using the API, the way the core does
    ::close(fds[0]);
    auto* k = new internal::KeepAwake(exe_, internal::InhibitorArgs());
    k->Prevent();
    pid_t holder = k->holder_pid();
    if (::write(fds[1], &holder, sizeof holder) != sizeof holder) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  pid_t holder = 0;
  ASSERT_EQ(::read(fds[0], &holder, sizeof holder), static_cast<ssize_t>(sizeof holder));
  ::close(fds[0]);
  ASSERT_GT(holder, 0);
  WaitForCall(1);
  EXPECT_TRUE(Alive(holder));

  ASSERT_EQ(::kill(core, SIGKILL), 0);
  ASSERT_EQ(::waitpid(core, nullptr, 0), core);
  auto t0 = std::chrono::steady_clock::now();
  bool gone = false;
  while (std::chrono::steady_clock::now() - t0 < milliseconds(1000)) {
    int st;
    if (::waitpid(holder, &st, WNOHANG) == holder || !Alive(holder)) {
      gone = true;
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(gone) << "the holder outlived the core by more than a second";
  if (!gone) ::kill(holder, SIGKILL);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// ---- Priority ----

// The kernel shows timer slack only in a process-level directory; the
// directory /proc/<tid> of a thread is its own view. A thread reads its own
// (reading another's needs CAP_SYS_NICE).
std::string OwnTimerSlack() {
  return base::Trim(ReadText("/proc/" + std::to_string(::syscall(SYS_gettid)) + "/timerslack_ns"));
}

int IoPrio() { return static_cast<int>(::syscall(SYS_ioprio_get, 1, 0)); }

// Runs fn in a forked child (optionally as uid/gid 65534) and returns what
// it reported: "" on success, else the failed checks.
std::string InChild(bool as_nobody, int start_nice, const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string msg;
    if (::setpriority(PRIO_PROCESS, 0, start_nice) != 0) msg += "setpriority;";
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                      ::setresuid(65534, 65534, 65534) != 0))
      msg += "drop to nobody;";
    if (msg.empty()) msg = fn();
    ssize_t w = ::write(fds[1], msg.data(), msg.size());
    (void)w;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) out += "child crashed;";
  return out;
}

TEST(PriorityTest, PinnedThreadsGetOneNanosecondSlackAndTheProcessIsRaisedAsFarAsAllowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to compare root and an ordinary user";
  struct Case {
    const char* label;
    bool nobody;
    int start_nice;
    int want_nice;  // after the raise
  };
  const Case cases[] = {
      {"root, nice 5 is raised to 0", false, 5, 0},
      {"root, a better nice -3 is kept", false, -3, -3},
      {"nobody, nice 5 cannot be raised and nothing fails", true, 5, 5},
      {"nobody at nice 0", true, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::string got = InChild(tc.nobody, tc.start_nice, [&]() -> std::string {
      std::string msg;
      ombr_elevate_process_qos();
      errno = 0;
      int nice = ::getpriority(PRIO_PROCESS, 0);
      if (nice != tc.want_nice) msg += "nice " + std::to_string(nice) + ";";
      if (IoPrio() != ((2 << 13) | 0)) msg += "ioprio " + std::to_string(IoPrio()) + ";";
      // A receive task: the thread pins itself and reads its own slack
      // (reading another thread's needs CAP_SYS_NICE).
      std::string slack;
      int prctl_slack = -1;
      std::thread t([&] {
        ::prctl(PR_SET_TIMERSLACK, 50000UL, 0UL, 0UL, 0UL);  // as if inherited from elsewhere
        std::function<void()> undo = PinRealtimeThread();
        slack = OwnTimerSlack();
        prctl_slack = ::prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
        undo();
      });
      t.join();
      if (slack != "1") msg += "pinned slack " + slack + ";";
      if (prctl_slack != 1) msg += "prctl slack " + std::to_string(prctl_slack) + ";";
      return msg;
    });
    EXPECT_EQ(got, "");
  }
}

TEST(PriorityTest, ThreadsStartedAfterTheRaiseInheritTheSlack) {
  std::string got = InChild(false, 0, []() -> std::string {
    ::prctl(PR_SET_TIMERSLACK, 50000UL, 0UL, 0UL, 0UL);
    ombr_elevate_process_qos();
    std::string slack;
    std::thread t([&] { slack = OwnTimerSlack(); });
    t.join();
    return slack == "1" ? "" : "inherited slack " + slack;
  });
  EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace ombrix::platform
