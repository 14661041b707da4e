// Journal detection and the priority-prefixed lines mirrored to it.
#include "platform/journal.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ombrix::platform {
namespace {

// Uses the real device and inode of /dev/null, so the expected value is built from the same fstat
// data that the code compares.
TEST(JournalTest, DetectsTheStreamNamedByJournalStream) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  struct Case {
    std::string value;
    bool want;
  };
  // Each mismatch changes one half only, proving that both numbers are compared. The malformed
  // values cover a missing colon, an empty half, trailing text, a sign and a leading blank.
  const Case cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},  // another stream
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {"", false},
      {dev, false},
      {dev + ":", false},
      {":" + ino, false},
      {dev + ":" + ino + "x", false},
      {"-1:" + ino, false},
      {" " + dev + ":" + ino, false},
  };
  for (const Case& c : cases) EXPECT_EQ(StreamIsJournal(c.value, fd), c.want) << c.value;
  ::close(fd);
  // The value still matches, but fstat fails on a closed descriptor, and that must read as "no".
  EXPECT_FALSE(StreamIsJournal(dev + ":" + ino, fd));  // closed
}

TEST(JournalTest, EveryLineCarriesThePriorityAndNothingElseIsAdded) {
  struct Case {
    JournalPriority p;
    std::string in, want;
  };
  // "line\n" must not gain a second, empty line, whereas an empty message and the blank line
  // inside "a\n\nb" each still get their prefix.
  const Case cases[] = {
      {JournalPriority::kInfo, "12:00:01 中转服务已启动", "<6>12:00:01 中转服务已启动\n"},
      {JournalPriority::kWarning, "a\nb", "<4>a\n<4>b\n"},
      {JournalPriority::kError, "line\n", "<3>line\n"},
      {JournalPriority::kNotice, "x\r\ny", "<5>x\n<5>y\n"},
      {JournalPriority::kInfo, "", "<6>\n"},
      {JournalPriority::kInfo, "a\n\nb", "<6>a\n<6>\n<6>b\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatJournalLine(c.p, c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ombrix::platform
