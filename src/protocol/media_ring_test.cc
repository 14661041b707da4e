/*
 * Checks the ring's numbering, age limit, slot reuse and reset. Payload derives the bytes from the
 * sequence number, so a test can rebuild what a slot should hold instead of remembering it. No
 * test advances the fake clock; the age cases add an offset to the store time instead.
 */
#include "protocol/media_ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace ombrix::protocol {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

Bytes Payload(uint16_t seq, size_t len) {
  Bytes b(len);
  for (size_t i = 0; i < len; i++) b[i] = static_cast<uint8_t>(seq + i);
  return b;
}

class MediaRingTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  MediaRingBuffer ring_;
};

TEST_F(MediaRingTest, AppendNumbersFromZeroAndWraps) {
  // The last three calls reuse numbers 0, 1 and 2, which leaves 3 as the next.
  for (int i = 0; i < 65536 + 3; i++) {
    uint16_t want = static_cast<uint16_t>(i);
    ASSERT_EQ(ring_.NextSeq(), want);
    // Packets 4096 apart share a slot and also a byte pattern, since 4096 is a multiple of 256.
    // The varying length tells them apart: 4096 % 50 is 46, so a stale packet never has the
    // expected size.
    ASSERT_EQ(ring_.Append(Payload(want, 1 + i % 50), clock_.Now()), want);
  }
  EXPECT_EQ(ring_.NextSeq(), 3);
  // The newest 4096 are there, with their own bytes, across the wrap.
  for (int back = 1; back <= 4096; back++) {
    // Going back 1 gives 2, going back 4 gives 65535, and going back 4096 gives 61443, the oldest
    // packet still held.
    uint16_t seq = static_cast<uint16_t>(3 - back);
    auto got = ring_.Lookup(seq, clock_.Now(), milliseconds(200));
    ASSERT_TRUE(got) << seq;
    int i = 65536 + 3 - back;  // the Append call that gave seq
    EXPECT_EQ(Bytes(got->begin(), got->end()), Payload(seq, 1 + i % 50));
  }
}

TEST_F(MediaRingTest, LookupHonoursAgeAndOverwrites) {
  const base::MonoTime t0 = clock_.Now();
  ring_.Store(7, Payload(7, 10), t0);
  // The rows come in pairs around each limit: an age equal to the limit is still found, one
  // millisecond more is not.
  struct Case {
    const char* what;
    milliseconds later, maxAge;
    bool found;
  } cases[] = {
      {"fresh, default age", milliseconds(0), milliseconds(0), true},
      {"400 ms, default age", milliseconds(400), milliseconds(0), true},
      {"401 ms, default age", milliseconds(401), milliseconds(0), false},
      {"401 ms, negative age means default", milliseconds(401), milliseconds(-5), false},
      {"200 ms, NACK age", milliseconds(200), milliseconds(200), true},
      {"201 ms, NACK age", milliseconds(201), milliseconds(200), false},
      {"900 ms, 1 s age", milliseconds(900), milliseconds(1000), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ring_.Lookup(7, t0 + c.later, c.maxAge).has_value(), c.found) << c.what;

  EXPECT_FALSE(ring_.Lookup(8, t0, milliseconds(0)));           // never stored
  EXPECT_FALSE(ring_.Lookup(7 + 4096, t0, milliseconds(0)));    // same slot, other number
  ring_.Store(7 + 4096, Payload(1, 3), t0);
  EXPECT_FALSE(ring_.Lookup(7, t0, milliseconds(0)));
  auto got = ring_.Lookup(7 + 4096, t0, milliseconds(0));
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(got->begin(), got->end()), Payload(1, 3));
}

TEST_F(MediaRingTest, ResetEmptiesAndRestartsNumbering) {
  for (int i = 0; i < 10; i++) ring_.Append(Payload(i, 5), clock_.Now());
  ring_.Reset();
  EXPECT_EQ(ring_.NextSeq(), 0);
  for (uint16_t s = 0; s < 10; s++) EXPECT_FALSE(ring_.Lookup(s, clock_.Now(), milliseconds(0)));
  EXPECT_EQ(ring_.Append(Payload(0, 1), clock_.Now()), 0);
}

// A slot that held a large packet and then a small one gives exactly the
// small one's bytes (its buffer is reused, not its old contents).
TEST_F(MediaRingTest, ReusedSlotGivesOnlyTheNewBytes) {
  ring_.Store(1, Payload(1, 1400), clock_.Now());
  ring_.Store(1 + 4096, Payload(2, 3), clock_.Now());
  // 1, 4097 and 8193 all fall in slot 1. An empty payload still counts as stored, so the lookup
  // gives an empty view, not nullopt.
  ring_.Store(1 + 8192, Bytes{}, clock_.Now());
  auto got = ring_.Lookup(1 + 8192, clock_.Now(), milliseconds(0));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  ring_.Store(1, Payload(3, 2), clock_.Now());
  got = ring_.Lookup(1, clock_.Now(), milliseconds(0));
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(got->begin(), got->end()), Payload(3, 2));
}

}  // namespace
}  // namespace ombrix::protocol
