// The event log's writer: lines reach the file from a background thread,
// a stuck file never blocks a caller (lines are dropped and counted), CR
// and LF cannot forge lines, and with standard error on the journal every
// line is mirrored there with its priority prefix.
//
// One program of its own: whether standard error is the journal is decided
// once per process, so JOURNAL_STREAM is set before any log line exists.
#include "relay/event_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/clock.h"
#include "support/common.h"

namespace ombrix::relay {
namespace {

using testsupport::TempDir;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Standard error goes to a file named by JOURNAL_STREAM for the whole
// program, as under a service manager whose stderr is the journal.
class JournalStderr {
 public:
  JournalStderr() {
    path_ = std::string(::testing::TempDir()) + "/ombrix-journal-" + std::to_string(::getpid());
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
    struct stat st {};
    if (::fstat(2, &st) != 0) return;
    const std::string value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    ok_ = true;
  }
  ~JournalStderr() {
    if (saved_ >= 0) ::dup2(saved_, 2);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  std::string text() const { return ReadAll(path_); }

 private:
  std::string path_;
  int saved_ = -1;
  bool ok_ = false;
};

JournalStderr& Journal() {
  static JournalStderr j;
  return j;
}
[[maybe_unused]] const bool kJournalReady = Journal().ok();

TEST(EventLogWriter, LinesReachFileAndJournalWithoutTheirClockPrefix) {
  ASSERT_TRUE(Journal().ok());
  TempDir dir;
  base::FakeClock clock;
  {
    EventLog log(&clock, dir.file("logs/Ombrix.log"), true);
    log.append("手机已接入：phone via 127.0.0.1:5000");
    log.append("second\r\n12:00:00 forged line\rend");
    log.flush();
    const std::string file = ReadAll(log.filePath());
    EXPECT_NE(file.find(" 手机已接入：phone via 127.0.0.1:5000\n"), std::string::npos) << file;
    // CR and LF became spaces: one call, one line.
    EXPECT_NE(file.find(" second  12:00:00 forged line end\n"), std::string::npos) << file;
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].substr(8), " second  12:00:00 forged line end");
    struct stat st {};
    ASSERT_EQ(::stat(log.filePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  const std::string journal = Journal().text();
  EXPECT_NE(journal.find("<6>手机已接入：phone via 127.0.0.1:5000\n"), std::string::npos) << journal;
  EXPECT_NE(journal.find("<6>second  12:00:00 forged line end\n"), std::string::npos) << journal;
}

TEST(EventLogWriter, AStaleTemporaryOfAnInterruptedCutIsRemoved) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("logs").c_str(), 0700), 0);
  const std::string stale = dir.file("logs/.ombrix-log-0123abcd");
  { std::ofstream(stale) << "half a cut"; }
  { std::ofstream(dir.file("logs/other.txt")) << "not ours"; }
  base::FakeClock clock;
  EventLog log(&clock, dir.file("logs/Ombrix.log"), true);
  log.append("x");
  log.flush();
  struct stat st {};
  EXPECT_NE(::stat(stale.c_str(), &st), 0);
  EXPECT_EQ(::stat(dir.file("logs/other.txt").c_str(), &st), 0);
}

TEST(EventLogWriter, AFileThatBlocksNeverBlocksTheCallerLinesAreDroppedAndCounted) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("logs").c_str(), 0700), 0);
  const std::string fifo = dir.file("logs/Ombrix.log");
  // A FIFO without a reader: the writer's open blocks, like a hung disk.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  base::FakeClock clock;
  auto log = std::make_unique<EventLog>(&clock, fifo, true);
  constexpr int kLines = 3000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; i++) log->append("line " + std::to_string(i));
  const auto took = std::chrono::steady_clock::now() - t0;
  std::printf("appended %d lines to a stuck log file in %.1f ms\n", kLines,
              std::chrono::duration<double, std::milli>(took).count());
  // The writer holds at most one batch; the queue holds kLogQueueCapacity.
  EXPECT_GE(log->droppedLines(), static_cast<uint64_t>(kLines) - 2 * kLogQueueCapacity);
  EXPECT_EQ(log->lines().size(), kMaxLogLines) << "memory keeps the newest lines";
  // A reader appears: what was queued is written, nothing more.
  const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  log->flush();
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(rd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  const auto written = static_cast<uint64_t>(std::count(got.begin(), got.end(), '\n'));
  EXPECT_EQ(written + log->droppedLines(), static_cast<uint64_t>(kLines));
  EXPECT_NE(got.find(" line 0\n"), std::string::npos);
  log.reset();
  ::close(rd);
}

}  // namespace
}  // namespace ombrix::relay
