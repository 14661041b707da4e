/*
 * Tests the code that prepares and starts the core process: building its arguments and
 * environment, choosing its executable, opening its log, spawning it, and classifying its exits.
 * SpawnChild is checked end to end by running a real shell whose output, captured in the log,
 * describes the state it started in. The path and log tests work on real files in a temporary
 * directory and change one property at a time between calls. Cases that need a file owned by
 * another user run just as root.
 */
#include "shell/logic/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"

namespace ombrix::shell {
namespace {

namespace fs = std::filesystem;

// Owns one directory under /tmp and removes it with its contents when the test ends, even when an
// ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a string literal.
    char templ[] = "/tmp/ombrix-launch-test-XXXXXX";
    path_ = mkdtemp(templ);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Launch, ArgumentsAndEnvironment) {
  // Of the eight entries, three survive. Names beginning with OMBRIX_ are dropped, as are NOEQUALS
  // (no equals sign) and =odd (no name). XOMBRIX_KEEP stays because the prefix has to be at the
  // start of the name. The inherited OMBRIX_APP_BUNDLE is replaced by one built from the last
  // argument and appended at the end.
  LaunchSpec s = MakeLaunchSpec("/opt/ombrix/ombrix-core", "/run/user/1/d/r.json",
                                {"PATH=/usr/bin", "OMBRIX_NAME=leak", "OMBRIX_APP_BUNDLE=/evil",
                                 "OMBRIX_DESKTOP_CORE=/x", "HOME=/home/u", "NOEQUALS", "=odd",
                                 "XOMBRIX_KEEP=1"},
                                "/usr/bin/ombrix-desktop");
  EXPECT_EQ(s.executable, "/opt/ombrix/ombrix-core");
  std::vector<std::string> want_argv = {"/opt/ombrix/ombrix-core", "--headless", "--platform", "linux",
                                        "--ui-addr", "127.0.0.1:0", "--ready-file", "/run/user/1/d/r.json",
                                        "--watch-parent"};
  EXPECT_EQ(s.argv, want_argv);
  std::vector<std::string> want_env = {"PATH=/usr/bin", "HOME=/home/u", "XOMBRIX_KEEP=1",
                                       "OMBRIX_APP_BUNDLE=/usr/bin/ombrix-desktop"};
  EXPECT_EQ(s.envp, want_env);
}

// The child starts with an empty signal mask, default dispositions, stdin on
// /dev/null, stdout and stderr on the log, and no other descriptor, even
// when the parent blocks signals, ignores some and holds inheritable ones.
TEST(Launch, ChildStartsClean) {
  TempDir t;
  // Without close-on-exec this descriptor would survive into the child unless SpawnChild closes
  // it, and would then appear in the child's descriptor listing.
  int leak = open((t.path() + "/leak").c_str(), O_CREAT | O_RDWR, 0600);  // no O_CLOEXEC
  ASSERT_GE(leak, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  // Blocked signals and ignored dispositions both pass through fork and exec. With the usual Linux
  // numbers SIGUSR1 (10) and SIGTERM (15) would show up in the child as SigBlk 0x4200, and the
  // ignored SIGUSR2 (12) as SigIgn 0x800.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {}, old_usr2 {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ign, &old_usr2);

  std::string log = t.path() + "/core.log";
  int log_fd = open(log.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  // The child reports on itself: its signal masks, its open descriptors joined on one line, a word
  // on stderr, and what stdin points to. All of it lands in core.log, which is how the parent
  // reads it back.
  LaunchSpec s{"/bin/sh",
               {"/bin/sh", "-c",
                "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd | sort -n | tr '\\n' ' '; echo;"
                " echo err >&2; readlink /proc/self/fd/0"},
               {"PATH=/usr/bin:/bin"}};
  auto pid = SpawnChild(s, log_fd);
  close(log_fd);
  // The parent's own mask, disposition and descriptors are restored before the first assertion on
  // the result, since a failing ASSERT returns at once and would leave them changed for later
  // tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  close(leak);
  ASSERT_TRUE(pid.ok()) << pid.error_text();
  int status = 0;
  ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string out = Slurp(log);
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  // Signals 1..31 at their defaults (the C library's own real-time signals
  // 32 and 33 are not an application's to reset).
  size_t ign_at = out.find("SigIgn:\t");
  ASSERT_NE(ign_at, std::string::npos);
  // The label with its tab is 8 characters, followed by 16 hexadecimal digits. Signal n is bit
  // n-1, so the mask 0x7fffffff below keeps bits 0 to 30, which are signals 1 to 31.
  uint64_t ignored = std::stoull(out.substr(ign_at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << out;
  // ls itself holds one descriptor (3) for the directory it reads.
  EXPECT_NE(out.find("\n0 1 2 3 \n"), std::string::npos) << out;
  EXPECT_NE(out.find("err\n"), std::string::npos);
  EXPECT_NE(out.find("/dev/null"), std::string::npos);

  // A program that cannot be executed has to come back as an error from SpawnChild itself, not as
  // a pid whose process exits soon after.
  auto bad = SpawnChild(LaunchSpec{"/nonexistent/core", {"/nonexistent/core"}, {}}, -1);
  EXPECT_FALSE(bad.ok());
}

TEST(Launch, CorePathChoice) {
  TempDir t;
  // No file is created at this path; its directory is what leads to the core.
  std::string shell = t.path() + "/ombrix-desktop";
  std::string core = t.path() + "/ombrix-core";
  // Beside the shell by default.
  EXPECT_FALSE(ResolveCorePath(nullptr, shell, getuid()).ok());
  std::ofstream(core) << "#!/bin/sh\n";
  chmod(core.c_str(), 0755);
  auto r = ResolveCorePath(nullptr, shell, getuid());
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(*r, core);
  EXPECT_EQ(ResolveCorePath("", shell, getuid()).value(), core);

  std::string other = t.path() + "/standin";
  std::ofstream(other) << "#!/bin/sh\n";
  chmod(other.c_str(), 0755);
  EXPECT_EQ(ResolveCorePath(other.c_str(), shell, getuid()).value(), other);
  EXPECT_FALSE(ResolveCorePath("standin", shell, getuid()).ok());          // relative
  chmod(other.c_str(), 0644);
  EXPECT_FALSE(ResolveCorePath(other.c_str(), shell, getuid()).ok());      // not executable
  chmod(other.c_str(), 0777);
  EXPECT_FALSE(ResolveCorePath(other.c_str(), shell, getuid()).ok());      // writable by others
  // The mode is put back so that in the ownership case below the owner is the sole thing wrong
  // with the file.
  chmod(other.c_str(), 0755);
  EXPECT_FALSE(ResolveCorePath(t.path().c_str(), shell, getuid()).ok());   // a directory
  // Giving a file to another user needs root, so an ordinary run skips this case.
  if (getuid() == 0) {
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ResolveCorePath(other.c_str(), shell, 0).ok());           // someone else's
  }
}

TEST(Launch, CoreLogIsPrivateAndTrimmedFromItsTail) {
  TempDir t;
  EXPECT_EQ(CoreLogDir("/state", "/home/u"), "/state/Ombrix");
  EXPECT_EQ(CoreLogDir("relative", "/home/u"), "/home/u/.local/state/Ombrix");
  EXPECT_EQ(CoreLogDir(nullptr, "/home/u"), "/home/u/.local/state/Ombrix");

  std::string dir = t.path() + "/state/Ombrix";
  // Neither state nor Ombrix exists yet, so this call has to create both levels as well as the
  // file.
  auto fd = OpenCoreLog(dir, getuid());
  ASSERT_TRUE(fd.ok()) << fd.error_text();
  ASSERT_EQ(write(*fd, "a\n", 2), 2);
  close(*fd);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // Masking with 07777 also compares the set-id and sticky bits, so a stray one fails the test.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((dir + "/core.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Loose modes left by someone are tightened.
  chmod(dir.c_str(), 0755);
  chmod((dir + "/core.log").c_str(), 0644);
  fd = OpenCoreLog(dir, getuid());
  ASSERT_TRUE(fd.ok());
  close(*fd);
  stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  stat((dir + "/core.log").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Exactly 2 MiB stays; 3 MiB keeps its last 512 KiB.
  std::string two(kLogTrimAbove, 'x');
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/core.log", two, 0600).ok());
  // The limit is inclusive: a file of exactly kLogTrimAbove bytes keeps its full size.
  fd = OpenCoreLog(dir, getuid());
  ASSERT_TRUE(fd.ok());
  close(*fd);
  EXPECT_EQ(fs::file_size(dir + "/core.log"), kLogTrimAbove);
  std::string three(3 * 1024 * 1024, 'o');
  std::string tail_mark = "THE-END\n";
  three.replace(three.size() - tail_mark.size(), tail_mark.size(), tail_mark);
  // Marks the first byte that must survive trimming. With 3 MiB and a 512 KiB tail it sits at
  // offset 3145728 - 524288 = 2621440, so a cut one byte off in either direction shows up in
  // now[0] or in the size.
  three[three.size() - kLogKeepTail] = 'S';
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/core.log", three, 0600).ok());
  fd = OpenCoreLog(dir, getuid());
  ASSERT_TRUE(fd.ok());
  // Written after trimming to show that the returned descriptor appends behind the kept tail: the
  // final 13 bytes are the 8 of the end mark and these 5.
  ASSERT_EQ(write(*fd, "more\n", 5), 5);
  close(*fd);
  std::string now = Slurp(dir + "/core.log");
  EXPECT_EQ(now.size(), kLogKeepTail + 5);
  EXPECT_EQ(now[0], 'S');
  EXPECT_EQ(now.substr(now.size() - 13), "THE-END\nmore\n");

  // A log that is a link is refused, never followed.
  fs::remove(dir + "/core.log");
  // The link dangles on purpose. Opening through it with creation allowed would bring the target
  // into being, so its absence afterwards shows that the link was not followed.
  symlink((t.path() + "/target").c_str(), (dir + "/core.log").c_str());
  EXPECT_FALSE(OpenCoreLog(dir, getuid()).ok());
  EXPECT_FALSE(fs::exists(t.path() + "/target"));
  // A log directory that is a link is refused.
  std::string linked = t.path() + "/linked";
  symlink(dir.c_str(), linked.c_str());
  EXPECT_FALSE(OpenCoreLog(linked, getuid()).ok());
}

TEST(Launch, ExitsAreReportedOncePerGeneration) {
  using E = LaunchGenerations::Exit;
  LaunchGenerations g;
  uint64_t first = g.Begin();
  EXPECT_EQ(g.OnExit(first), E::kReport);
  EXPECT_EQ(g.OnExit(first), E::kDuplicate);
  uint64_t second = g.Begin();
  // An older generation is stale even though its exit was already reported; the answer depends on
  // the newest Begin.
  EXPECT_EQ(g.OnExit(first), E::kStale);  // the earlier core's late event
  // Once quitting is set, an exit of the current generation that has not been reported yet is no
  // longer a kReport.
  g.SetQuitting();
  EXPECT_EQ(g.OnExit(second), E::kQuitting);
}

}  // namespace
}  // namespace ombrix::shell
