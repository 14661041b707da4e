/*
 * Tests line parsing, line splitting, HTTP dates and clock learning on fixed inputs, with no
 * server and no real clock. The splitter and learner tests reuse one object through several steps,
 * so later expectations depend on the earlier feeds and samples, and their order matters.
 */
#include "signaling/ntfy_stream.h"

#include <gtest/gtest.h>

namespace ombrix::signaling {
namespace {

TEST(NtfyEventLine, Cases) {
  auto ev = ParseNtfyEventLine(R"(  {"id":"a1","time":1800000000,"event":"message","topic":"t","message":"abc"} )");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->id, "a1");
  EXPECT_EQ(ev->time, 1800000000);
  EXPECT_EQ(ev->event, "message");
  EXPECT_EQ(ev->message, "abc");
  const char* bad[] = {
      "",
      "   ",
      R"({"event":"open","time":1)",            // truncated
      R"({"event":"open","time":"1"})",         // wrong type
      R"({"event":"open","time":1.5})",         // not whole seconds
      R"({"event":7})",
      "[1,2]",
      "\xff\xfe{}",
      "{\"event\":\"message\",\"message\":\"\xc3\x28\"}",  // invalid UTF-8 inside
      "data: {}",
  };
  for (const char* b : bad) EXPECT_FALSE(ParseNtfyEventLine(b)) << b;
  EXPECT_TRUE(ParseNtfyEventLine(R"({"event":"keepalive"})"));
  // The text alone fills the limit, so the JSON around it pushes the line over.
  EXPECT_FALSE(ParseNtfyEventLine("{\"message\":\"" + std::string(kMaxStreamLine, 'x') + "\"}"));
  EXPECT_TRUE(ParseNtfyEventLine(std::string(kMaxStreamLine, ' ') + "{}"));  // blanks are trimmed first
}

TEST(LineSplitter, SplitsAcrossChunksAndDropsOversizedLines) {
  LineSplitter s(16);
  std::vector<std::string> lines;
  auto on = [&](std::string_view l) { lines.emplace_back(l); };
  s.Feed("ab", on);
  s.Feed("c\r\nde", on);
  s.Feed("f\n\n", on);
  // The first line arrives in two chunks, and the blank line is delivered as an empty string, not
  // skipped.
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "def", ""}));
  lines.clear();
  // 17 bytes, fed in pieces: dropped whole, then the next line is intact.
  s.Feed("0123456789", on);
  // The buffer now holds 17 bytes, one over the limit, which is still allowed because the last
  // could be a "\r". The next chunk would make it 20, so the line is dropped and counted once.
  s.Feed("abcdefg", on);
  s.Feed("hij\nok\n", on);
  EXPECT_EQ(lines, (std::vector<std::string>{"ok"}));
  EXPECT_EQ(s.oversized(), 1u);
  // Exactly the limit, with and without "\r".
  lines.clear();
  // The x line is 17 bytes until its "\r" is removed and then fits. The z line is also 17 but has
  // no "\r" to lose, so it raises the count to 2.
  s.Feed(std::string(16, 'x') + "\r\n" + std::string(16, 'y') + "\n" + std::string(17, 'z') + "\n", on);
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(16, 'x'), std::string(16, 'y')}));
  EXPECT_EQ(s.oversized(), 2u);
  // A cut-off last line is never delivered.
  lines.clear();
  s.Feed("{\"event\":\"op", on);
  EXPECT_TRUE(lines.empty());
}

TEST(HTTPDate, ThreeForms) {
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_FALSE(ParseHTTPDate(""));
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
  // Text above 64 bytes is refused before any form is tried.
  EXPECT_FALSE(ParseHTTPDate(std::string(100, 'S')));
}

TEST(ClockOffsetLearner, LearnsSmoothsAndDistrustsFarClocks) {
  base::MonoTime t0{};
  ClockOffsetLearner c;
  const double local = 1.8e9;
  EXPECT_TRUE(c.Learn(local - 40, local, t0 + std::chrono::seconds(1)));
  EXPECT_DOUBLE_EQ(c.offset_sec(), 40);  // 40 s behind: at once
  EXPECT_TRUE(c.Learn(local - 44, local, t0 + std::chrono::seconds(2)));
  EXPECT_DOUBLE_EQ(c.offset_sec(), 41);  // (44 + 3*40) / 4
  EXPECT_TRUE(c.Learn(local - 100, local, t0 + std::chrono::seconds(3)));
  EXPECT_DOUBLE_EQ(c.offset_sec(), 100);  // more than 15 s away: jump
  // A day off, or just over an hour: not believed, nothing changes.
  EXPECT_FALSE(c.Learn(local - 86400, local, t0 + std::chrono::seconds(4)));
  // The limit is 3600 s, so 3601 is refused while exactly 3600 is accepted below. That accepted
  // sample replaces the offset outright, as -3600 is far more than 15 s from 100.
  EXPECT_FALSE(c.Learn(local + 3601, local, t0 + std::chrono::seconds(5)));
  EXPECT_DOUBLE_EQ(c.offset_sec(), 100);
  // Refused samples leave the sync time alone too, so it still shows the third call.
  EXPECT_EQ(c.last_sync(), t0 + std::chrono::seconds(3));
  EXPECT_TRUE(c.Learn(local + 3600, local, t0 + std::chrono::seconds(6)));
  EXPECT_DOUBLE_EQ(c.offset_sec(), -3600);
  EXPECT_FALSE(c.Learn(0, local, t0));
  // A refused first sample must not make the offset known.
  ClockOffsetLearner fresh;
  EXPECT_FALSE(fresh.Learn(local - 7200, local, t0));
  EXPECT_FALSE(fresh.known());
}

}  // namespace
}  // namespace ombrix::signaling
