/*
 * Exercises the ready file, the parent watchdog and the banner with real files, real threads and
 * the test process's own parent. File tests each work in a TempDir that is removed with its
 * contents at the end of the scope. The banner is built without a console, so the address in it
 * comes from url alone.
 */
#include "core/lifecycle.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/json.h"

namespace ombrix::core {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ombrix-lifecycle-test-XXXXXX";
    // mkdtemp edits tmpl in place and returns a pointer to it, so path takes a copy before the
    // array goes away.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// The mask drops the file type bits, leaving 0600 of 0100600. The -1 for a failed stat equals no
// mode.
int ModeOf(const std::string& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

TEST(ReadyFileTest, CompactRecordOwnerOnlyInANewDirectory) {
  TempDir t;
  std::string path = t.path + "/a/b/ready.json";
  ASSERT_TRUE(writeReadyFile(path, "http://127.0.0.1:1/?token=x", "x", 1).ok());
  base::ReadFileResult rf = base::ReadWholeFile(path);
  ASSERT_EQ(rf.outcome, base::ReadOutcome::kOk);
  EXPECT_EQ(rf.data, "{\"url\":\"http://127.0.0.1:1/?token=x\",\"token\":\"x\",\"port\":1,\"pid\":" +
                         std::to_string(getpid()) + "}");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(t.path + "/a/b"), 0700);
  EXPECT_EQ(ModeOf(t.path + "/a"), 0700);
  // Rewritten in place; no temporary file stays behind.
  ASSERT_TRUE(writeReadyFile(path, "u", "y", 2).ok());
  for (const auto& e : std::filesystem::directory_iterator(t.path + "/a/b"))
    EXPECT_EQ(e.path().filename(), "ready.json");
}

TEST(ReadyFileTest, UnwritableDirectoryIsAnError) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir t;
  // Without write permission on the directory, the temporary file cannot be created in it.
  ASSERT_EQ(chmod(t.path.c_str(), 0500), 0);
  EXPECT_FALSE(writeReadyFile(t.path + "/ready.json", "u", "t", 1).ok());
  chmod(t.path.c_str(), 0700);
}

TEST(WatchdogTest, NoTaskUnderInitOrWithoutTrigger) {
  EXPECT_FALSE(startParentWatchdog(1, [] {}).joinable());
  EXPECT_FALSE(startParentWatchdog(0, [] {}).joinable());
  EXPECT_FALSE(startParentWatchdog(static_cast<int>(getppid()), nullptr).joinable());
}

TEST(WatchdogTest, FiresWhenTheParentIsNotTheOneGiven) {
  std::atomic<int> fired{0};
  // A parent id that is not ours: the first check fires.
  std::jthread w = startParentWatchdog(static_cast<int>(getppid()) + 100000, [&] { fired++; });
  ASSERT_TRUE(w.joinable());
  // Waits up to 300 times 10 ms, or 3 s, as the first check comes only after one second.
  for (int i = 0; i < 300 && fired == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fired.load(), 1);
  // The real parent: nothing fires, and a stop ends the task at once.
  std::atomic<int> quiet{0};
  std::jthread w2 = startParentWatchdog(static_cast<int>(getppid()), [&] { quiet++; });
  auto t0 = std::chrono::steady_clock::now();
  w2.request_stop();
  w2.join();
  // Half a second is less than one polling interval, so passing shows that the stop woke the wait
  // instead of letting it run out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(quiet.load(), 0);
}

TEST(HeadlessBannerTest, SecretsOnlyOnATerminal) {
  base::OrderedJson snap = base::OrderedJson::object();
  snap["platform"] = "linux";
  snap["boundPort"] = 49295;
  snap["lanIPv4"] = "192.168.1.9";
  snap["pairingURL"] = "lumenwick://relay?d=FULL";
  snap["qrPairingURL"] = "lumenwick://relay?d=QR";
  std::string url = "http://127.0.0.1:5000/?token=abc";
  std::string tty = HeadlessBanner(snap, nullptr, url, true);
  // rfind with position 0 tests for a prefix; the drawing that follows is only checked for a block
  // character.
  EXPECT_EQ(tty.rfind("Ombrix 正在运行（linux · UDP 49295）\n管理控制台（仅限局域网访问）：" + url +
                          "\n手机配对链接：lumenwick://relay?d=FULL\n\n请使用 iPhone / iPad 版 Lumenwick "
                          "扫描下方配对二维码：\n",
                      0),
            0u);
  EXPECT_NE(tty.find("█"), std::string::npos);
  std::string pipe = HeadlessBanner(snap, nullptr, url, false);
  EXPECT_EQ(pipe, "Ombrix 正在运行（linux · UDP 49295）\n管理控制台（仅限局域网访问）：http://127.0.0.1:5000/\n");
}

}  // namespace
}  // namespace ombrix::core
