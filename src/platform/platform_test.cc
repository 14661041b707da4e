/*
 * Checks name clean-up, XDG directories, the instance lock and the browser opener against the real
 * environment, file system and child processes. Pure functions run through tables of cases, with
 * ScopedEnv undoing changes to the environment. The lock tests pass their own temporary directory
 * to AcquireSingleInstanceIn, so they never contend with a running core, and fork children where a
 * second process matters. The opener tests put a script called xdg-open first in PATH; it records
 * what it received in a file, which the test polls because OpenBrowser returns before the opener
 * has finished.
 */
#include "platform/platform.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/test_env.h"
#include "profile/test_tmpdir.h"

namespace ombrix::platform {
namespace {

namespace fs = std::filesystem;
// SanitizeLockName leaves this name unchanged, so the tests can build the lock file's path from it
// directly.
constexpr const char* kLockName = "Lumenwick_Ombrix_SingleInstance";

// Sets environment variables for one scope and puts the old values back.
using testing::ScopedEnv;

TEST(PlatformTest, SanitizeLockName) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Inner separators survive and only the ends are stripped: "../../etc/passwd" becomes
  // ".._.._etc_passwd" and then "etc_passwd". "///" becomes "___", which strips to nothing and so
  // takes the fallback.
  const Case cases[] = {
      {"Lumenwick_Ombrix_SingleInstance", "Lumenwick_Ombrix_SingleInstance"},
      {"  ..my lock/1..  ", "my_lock_1"},
      {"///", "ombrix"},
      {"", "ombrix"},
      {"a家庭b", "a__b"},  // one "_" per character, not per byte
      {"../../etc/passwd", "etc_passwd"},
      {"-_.x.-_", "x"},
  };
  for (const Case& tc : cases) EXPECT_EQ(SanitizeLockName(tc.in), tc.want) << tc.in;
}

TEST(PlatformTest, DeviceNames) {
  struct Case {
    const char* env;
    const char* host;
    profile::Platform platform;
    const char* want;
  };
  // The order of choice is the variable, then the cleaned host name, then the platform's default.
  // A host that cleans to nothing, such as ".local" or a blank, counts as missing.
  const Case cases[] = {
      {"", "Studio.local", profile::Platform::kMac, "Studio"},
      {"   ", "Studio.local", profile::Platform::kMac, "Studio"},  // blank OMBRIX_NAME ignored
      {" 客厅 ", "Studio.local", profile::Platform::kMac, "客厅"},
      {"", "localhost", profile::Platform::kMac, "Mac 家庭直连"},
      {"", "localhost.local", profile::Platform::kMac, "Mac 家庭直连"},
      {"", " ", profile::Platform::kNAS, "NAS 家庭直连"},
      {"", ".local", profile::Platform::kBox, "家庭直连盒"},
      {"", "pi ", profile::Platform::kLinux, "pi"},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(DeviceNameFrom(tc.env, tc.host, tc.platform), tc.want) << tc.env << "|" << tc.host;

  ScopedEnv env;
  // An unknown platform is resolved through CurrentPlatform, which this variable steers, so the
  // result does not depend on the machine running the test.
  env.Set("OMBRIX_PLATFORM", "windows");
  EXPECT_EQ(DeviceNameFrom("", "", profile::Platform::kUnknown), "Windows 家庭直连");
  // The variable wins over the real host name, which would otherwise make the expected value
  // differ between machines.
  env.Set("OMBRIX_NAME", "  固定名  ");
  EXPECT_EQ(DefaultDeviceNameForPlatform(profile::Platform::kMac), "固定名");
}

TEST(PlatformTest, DirectoriesFollowXDG) {
  struct Case {
    const char* label;
    std::map<std::string, const char*> env;
    std::string config, log, lock;
  };
  // The lock directory is taken from XDG_RUNTIME_DIR, then XDG_CACHE_HOME, then ~/.cache. An empty
  // or relative value is passed over as if it were not set.
  const Case cases[] = {
      {"defaults under home",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", nullptr}, {"XDG_STATE_HOME", nullptr},
        {"XDG_CACHE_HOME", nullptr}, {"XDG_RUNTIME_DIR", nullptr}},
       "/home/u/.config/Ombrix", "/home/u/.local/state/Ombrix", "/home/u/.cache/Ombrix"},
      {"XDG variables",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/conf"}, {"XDG_STATE_HOME", "/x/state"},
        {"XDG_CACHE_HOME", "/x/cache"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       "/x/conf/Ombrix", "/x/state/Ombrix", "/run/user/1000/Ombrix"},
      {"cache when no runtime dir",
       {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/x/cache"}, {"XDG_RUNTIME_DIR", ""}},
       "/home/u/.config/Ombrix", "/home/u/.local/state/Ombrix", "/x/cache/Ombrix"},
      {"relative XDG paths are ignored",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "conf"}, {"XDG_STATE_HOME", "state"},
        {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}},
       "/home/u/.config/Ombrix", "/home/u/.local/state/Ombrix", "/home/u/.cache/Ombrix"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Created inside the loop, so each case's variables are put back before the next case sets its
    // own.
    ScopedEnv env;
    for (const auto& [k, v] : tc.env) env.Set(k.c_str(), v);
    auto config = DefaultConfigDir();
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(*config, tc.config);
    EXPECT_EQ(DefaultLogDir(), tc.log);
    EXPECT_EQ(DefaultLockDir(), tc.lock);
  }
}

std::string ReadText(const std::string& path) { return base::ReadWholeFile(path).data; }

TEST(SingleInstanceTest, LockFileHoldsPidAndReleaseIsIdempotent) {
  testing::TempDir tmp;
  // Not created here: AcquireSingleInstanceIn makes it with mode 0755, which passes its own check
  // for group and other write bits.
  std::string dir = tmp.Sub("locks");
  SingleInstance a = AcquireSingleInstanceIn(dir, kLockName);
  EXPECT_FALSE(a.held_by_another);
  EXPECT_EQ(a.warning, "");
  std::string file = dir + "/" + kLockName + ".lock";
  // The file is truncated before the pid is written, so a longer pid from an earlier holder leaves
  // no digits behind.
  EXPECT_EQ(ReadText(file), std::to_string(::getpid()) + "\n");

  // A second open of the same lock is refused while the first holds it.
  SingleInstance b = AcquireSingleInstanceIn(dir, kLockName);
  // This works within one process because flock belongs to the open file description, and each
  // acquire opens the file anew.
  EXPECT_TRUE(b.held_by_another);

  // The copies of release share one LockState. Its mutex and the fd set to -1 let just one call
  // close the descriptor; a second close could hit an unrelated file that had been given the same
  // number.
  std::thread t1(a.release), t2(a.release);
  t1.join();
  t2.join();
  a.release();
  // Release only unlocks and closes. If it removed the file, one process could hold the lock on
  // the deleted file while another locked a new one under the same name.
  EXPECT_TRUE(fs::exists(file)) << "the file stays on disk";
  SingleInstance c = AcquireSingleInstanceIn(dir, kLockName);
  EXPECT_FALSE(c.held_by_another);
  EXPECT_EQ(c.warning, "");
  c.release();
}

// Runs AcquireSingleInstanceIn in a child process: 0 acquired, 1 held by
// another, 2 ran without the lock.
int AcquireInChild(const std::string& dir) {
  // The child inherits the parent's descriptors, but its own acquire opens the file again and so
  // still conflicts with a lock the parent holds. It leaves through _exit, so it never returns
  // into the rest of the test.
  pid_t pid = ::fork();
  if (pid == 0) {
    SingleInstance s = AcquireSingleInstanceIn(dir, kLockName);
    ::_exit(s.held_by_another ? 1 : s.warning.empty() ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that was killed gives -1, which matches none of the three outcomes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstanceTest, SecondProcessIsTold) {
  testing::TempDir tmp;
  std::string dir = tmp.Sub("locks");
  SingleInstance held = AcquireSingleInstanceIn(dir, kLockName);
  ASSERT_EQ(held.warning, "");
  EXPECT_EQ(AcquireInChild(dir), 1);
  held.release();
  EXPECT_EQ(AcquireInChild(dir), 0);

  // A holder that ends in any way frees the lock.
  int ready[2];
  // The pipe tells the parent when the child has made its attempt; without it the checks below
  // could run before the lock is taken.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    SingleInstance s = AcquireSingleInstanceIn(dir, kLockName);
    char c = s.warning.empty() && !s.held_by_another ? 'y' : 'n';
    ssize_t w = ::write(ready[1], &c, 1);
    (void)w;
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has written its byte, after which it sits in pause() with the lock
  // held.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  SingleInstance mine = AcquireSingleInstanceIn(dir, kLockName);
  EXPECT_TRUE(mine.held_by_another);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // By the time waitpid has returned, the kernel has closed the dead holder's descriptors and
  // dropped its flock. Acquiring before that could still be refused.
  SingleInstance after = AcquireSingleInstanceIn(dir, kLockName);
  EXPECT_FALSE(after.held_by_another);
  EXPECT_EQ(after.warning, "");
  after.release();
}

TEST(SingleInstanceTest, UnsafePlacesMeanRunningWithoutTheLock) {
  struct Case {
    const char* label;
    std::function<std::string(const testing::TempDir&)> setup;  // returns the lock dir
  };
  const Case cases[] = {
      {"directory owned by another user",
       [](const testing::TempDir& t) {
         std::string d = t.Sub("other");
         fs::create_directory(d);
         // Changing the owner needs root on Linux, so this case and the foreign lock file below
         // expect the tests to run with that right. The owner then differs from geteuid(), which
         // the check on the directory's descriptor refuses.
         EXPECT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         return d;
       }},
      {"directory writable by others",
       [](const testing::TempDir& t) {
         std::string d = t.Sub("open");
         // The mode is set by a separate chmod because the umask may clear write bits at creation.
         // The check is mode & 022, here 022.
         fs::create_directory(d);
         ::chmod(d.c_str(), 0777);
         return d;
       }},
      {"directory writable by the group",
       [](const testing::TempDir& t) {
         std::string d = t.Sub("group");
         // One write bit is enough for a refusal: 0775 & 022 is 020, not zero.
         fs::create_directory(d);
         ::chmod(d.c_str(), 0775);
         return d;
       }},
      {"directory is a symbolic link",
       [](const testing::TempDir& t) {
         fs::create_directory(t.Sub("real"));
         // The target itself has an acceptable owner; it is O_NOFOLLOW that makes opening the link
         // fail.
         fs::create_directory_symlink(t.Sub("real"), t.Sub("link"));
         return t.Sub("link");
       }},
      {"lock file is a symbolic link",
       [](const testing::TempDir& t) {
         std::string d = t.Sub("d");
         fs::create_directory(d);
         std::ofstream(t.Sub("victim")) << "keep";
         // Following this link would truncate the victim and write a pid into it, which is why its
         // content is compared after the attempt.
         fs::create_symlink(t.Sub("victim"), d + "/" + kLockName + ".lock");
         return d;
       }},
      {"lock file owned by another user",
       [](const testing::TempDir& t) {
         std::string d = t.Sub("d");
         fs::create_directory(d);
         // The directory passes its checks here, so the refusal has to come from the fstat on the
         // opened lock file.
         std::string f = d + "/" + kLockName + ".lock";
         std::ofstream(f) << "";
         EXPECT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         return d;
       }},
      {"a file where the directory should be",
       [](const testing::TempDir& t) {
         std::ofstream(t.Sub("file")) << "x";
         return t.Sub("file");
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    testing::TempDir tmp;
    std::string dir = tc.setup(tmp);
    SingleInstance s = AcquireSingleInstanceIn(dir, kLockName);
    // A place that cannot be used must not look like a second instance: held_by_another stays
    // false and the warning carries the reason.
    EXPECT_FALSE(s.held_by_another);
    EXPECT_NE(s.warning, "");
    s.release();  // a no-op, but always callable
    // Only the case with the linked lock file creates a victim.
    if (fs::exists(tmp.Sub("victim"))) {
      EXPECT_EQ(ReadText(tmp.Sub("victim")), "keep");
    }
  }
}

class OpenBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.Sub("bin");
    fs::create_directory(bin_);
    out_ = tmp_.Sub("args");
    std::string script = bin_ + "/xdg-open";
    // The stream is a temporary and closes at the end of the statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                 out_ + ".tmp\nmv " + out_ + ".tmp " + out_ + "\n";
    ::chmod(script.c_str(), 0755);
    // bin_ comes first so that the search finds the script before a real opener; the system
    // directories stay because the script needs mv.
    env_.Set("PATH", (bin_ + ":/usr/bin:/bin").c_str());
  }

  // The opener runs detached; wait (bounded) for the file it writes.
  std::string WaitForArgs() {
    // Waits at most 500 times 10 ms, about 5 seconds; after that the caller's comparison fails
    // instead of the test hanging.
    for (int i = 0; i < 500 && !fs::exists(out_); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ReadText(out_);
  }

  testing::TempDir tmp_;
  ScopedEnv env_;
  std::string bin_, out_;
};

TEST_F(OpenBrowserTest, PassesTheURLAsOneArgument) {
  // The space, ";", "$(...)", "&" and quotes would each mean something to a shell, so an unchanged
  // single line shows that none took part.
  std::string url = "http://127.0.0.1:8080/?token=a b;$(touch pwned)&x='1'";
  ASSERT_TRUE(OpenBrowser(url).ok());
  EXPECT_EQ(WaitForArgs(), url + "\n");
  // A relative path, because the opener inherits the working directory and touch would have
  // created the file there.
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(OpenBrowserTest, RefusesNonWebURLsAndReportsAMissingOpener) {
  // The newline case has a valid prefix and falls to the control character rule; the others, the
  // empty one included, fail the http/https prefix test.
  for (const char* bad : {"-v", "file:///etc/passwd", "javascript:alert(1)", "http://x\n-y", ""})
    EXPECT_FALSE(OpenBrowser(bad).ok()) << bad;
  EXPECT_FALSE(fs::exists(out_));

  // The only directory in PATH does not exist, so no opener can be found and the error has to name
  // it.
  env_.Set("PATH", tmp_.Sub("nothing-here").c_str());
  auto s = OpenBrowser("https://example.org/");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error_text(), ::testing::HasSubstr("xdg-open"));
}

// The core blocks SIGINT/SIGTERM in all its threads; the opener must start
// without that mask (and without inherited descriptors), or it could never
// be interrupted and would keep the core's sockets open.
TEST_F(OpenBrowserTest, TheOpenerStartsWithACleanSignalMaskAndNoInheritedDescriptors) {
  // Replaces the fixture's script. grep reads its own status, which serves because blocked and
  // ignored signals pass through both fork and exec. A descriptor 57 still open in the shell adds
  // the line "leaked" and breaks the comparison.
  std::string probe = bin_ + "/xdg-open";
  std::ofstream(probe) << "#!/bin/sh\n{ grep -E '^Sig(Blk|Ign):' /proc/self/status; "
                          "[ -e /proc/$$/fd/57 ] && echo leaked; } > " +
                              out_ + ".tmp\nmv " + out_ + ".tmp " + out_ + "\n";
  ::chmod(probe.c_str(), 0755);
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
  int fd = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  // A fixed number lets the script look for the descriptor, and dup2 leaves close-on-exec off on
  // the copy, so only explicit closing in the child can keep it out.
  ASSERT_EQ(::dup2(fd, 57), 57);
  // The result is asserted only after the descriptors are closed and the old mask is back, so a
  // failure here cannot leave the signals blocked for later tests.
  auto st = OpenBrowser("http://127.0.0.1/");
  ::close(57);
  ::close(fd);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(WaitForArgs(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

}  // namespace
}  // namespace ombrix::platform
