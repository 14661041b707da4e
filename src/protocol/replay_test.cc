/*
 * Checks the two 256-wide duplicate filters, ReplayWindow over 64-bit counters and
 * UplinkDedupWindow over wrapping 16-bit numbers, and the bitmap shift both rest on. The table
 * tests run their steps in order against one window, so each expected answer depends on the steps
 * before it. Loops over jump and gap sizes then cover word boundaries and windows left far behind,
 * and the shift is compared bit by bit with std::bitset.
 */
#include "protocol/replay.h"

#include <gtest/gtest.h>

#include <bitset>
#include <random>

#include "protocol/seal.h"

namespace ombrix::protocol {
namespace {

constexpr uint64_t R = kDirectionBit;  // relay-to-phone bit

struct Step {
  uint64_t counter;
  bool expectRelayToPhone;
  bool accepted;
  const char* why;
};

// Failures print the counter without its direction bit, so relay steps show the same small numbers
// as the tables.
void RunSteps(ReplayWindow& w, std::initializer_list<Step> steps) {
  for (const auto& s : steps)
    EXPECT_EQ(w.Accept(s.counter, s.expectRelayToPhone), s.accepted)
        << s.why << " (counter " << (s.counter & kCounterMask) << ")";
}

TEST(ReplayWindowTest, PhoneToRelayTable) {
  // The two refused steps at the start must leave the window unset, or 1000 could not become its
  // starting point. From there 745 has age 1000 - 745 = 255, the last that fits. The jump to 5000
  // shifts by 3999, which clears all older marks, so 4999 is fresh.
  ReplayWindow w;
  RunSteps(w, {
                  {R | 1000, false, false, "direction bit set on a phone datagram"},
                  {0, false, false, "counter 0"},
                  {1000, false, true, "first counter fixes the window"},
                  {1000, false, false, "duplicate of highest"},
                  {999, false, true, "in window, unseen"},
                  {999, false, false, "duplicate in window"},
                  {745, false, true, "age 255 accepted once"},
                  {745, false, false, "age 255 again"},
                  {744, false, false, "age 256 too old"},
                  {1001, false, true, "next"},
                  {1000, false, false, "old highest still marked after a shift of 1"},
                  {5000, false, true, "big jump"},
                  {1001, false, false, "now age 3999: too old"},
                  {4999, false, true, "jump left only the newest marked"},
                  {4745, false, true, "age 255 after jump unseen"},
                  {4744, false, false, "age 256 after jump"},
              });
  EXPECT_EQ(w.highestSeq(), 5000u);
}

TEST(ReplayWindowTest, RelayToPhoneAndExtremes) {
  // The top counter is compared without its direction bit, so the step at kCounterMask - 255 is
  // exactly 255 old and still fits.
  ReplayWindow w;
  RunSteps(w, {
                  {5, true, false, "phone-direction counter where relay one expected"},
                  {R | 0, true, false, "counter 0 with direction bit"},
                  {R | 1, true, true, "first"},
                  {R | 3, true, true, "skip one"},
                  {R | 2, true, true, "late but fresh (counters may go out of order)"},
                  {R | 2, true, false, "replay"},
                  {R | kCounterMask, true, true, "largest counter"},
                  {R | kCounterMask, true, false, "largest again"},
                  {R | (kCounterMask - 255), true, true, "age 255 from the top"},
                  {R | 3, true, false, "far behind"},
              });
}

TEST(ReplayWindowTest, JumpsAcrossWordBoundaries) {
  // After a jump of n, exactly the counters that were accepted and are still
  // within 255 of the new highest are marked.
  for (uint64_t n : {1, 2, 63, 64, 65, 127, 128, 129, 191, 192, 200, 255, 256, 300}) {
    ReplayWindow w;
    // Marks all 256 bits, so after the jump any bit that is lost or misplaced changes an answer.
    for (uint64_t c = 1; c <= 256; c++) ASSERT_TRUE(w.Accept(c, false));
    ASSERT_TRUE(w.Accept(256 + n, false));
    for (uint64_t c = 1; c < 256 + n; c++) {
      // For n = 300 the highest is 556: counters 257 to 300 were never seen but are too old, while
      // 301 to 555 are fresh. Accepting them does not move the window, since they all lie below
      // the highest.
      const uint64_t age = 256 + n - c;
      const bool seen = c <= 256;
      // Seen and in the window: duplicate. Too old: refused. Unseen: fresh.
      const bool wantAccept = age < 256 && !seen;
      EXPECT_EQ(w.Accept(c, false), wantAccept) << "jump " << n << " counter " << c;
    }
  }
}

TEST(ShiftTest, MatchesBitsetReference) {
  std::mt19937_64 rng(7);
  // Runs past 255 to cover the separate branch for shifts that clear everything. The fixed seed
  // makes a failure repeatable.
  for (uint64_t n = 0; n <= 260; n++) {
    Bitmap256 w = {rng(), rng(), rng(), rng()};
    std::bitset<256> ref;
    for (unsigned i = 0; i < 256; i++) ref[i] = TestBit256(w, i);
    ShiftWords256AndSetLSB(w, n);
    ref = n > 255 ? std::bitset<256>() : (ref << n);
    ref[0] = true;
    for (unsigned i = 0; i < 256; i++) ASSERT_EQ(TestBit256(w, i), ref[i]) << "n=" << n << " bit " << i;
  }
}

struct DedupStep {
  uint16_t seq;
  bool accepted;
  const char* why;
};

void RunDedup(UplinkDedupWindow& w, std::initializer_list<DedupStep> steps) {
  for (const auto& s : steps) EXPECT_EQ(w.Accept(s.seq), s.accepted) << s.why << " (seq " << s.seq << ")";
}

TEST(UplinkDedupWindowTest, Table) {
  // From 65535 to 2 the 16-bit difference is 3, so 2 counts as newer and 65535 then has age 3.
  // Likewise 3 - 255 wraps to 65284, whose age is 255.
  UplinkDedupWindow w;
  RunDedup(w, {
                  {65535, true, "first"},
                  {65535, false, "duplicate"},
                  {2, true, "wraps: diff 3 is newer"},
                  {65535, false, "duplicate across the wrap"},
                  {0, true, "unseen, in window"},
                  {0, false, "duplicate"},
                  {1, true, "unseen"},
                  {2, false, "duplicate of highest"},
                  {3, true, "next"},
                  {static_cast<uint16_t>(3 - 255), true, "age 255 unseen"},
                  {static_cast<uint16_t>(3 - 255), false, "age 255 duplicate"},
              });
  EXPECT_EQ(w.highestSeq(), 3);
  w.Reset();
  EXPECT_FALSE(w.initialized());
  RunDedup(w, {{3, true, "after reset everything is new"}, {3, false, "duplicate after reset"}});
}

TEST(UplinkDedupWindowTest, StaleWindowDoesNotRefuseFreshPackets) {
  // The filter judges only flagged packets. After a long run of unflagged
  // ones the next flagged packet lies "behind" the stale window (or exactly
  // half the sequence space away); it is fresh and must pass, and so must
  // everything after it, while real duplicates are still caught.
  for (uint16_t gap : {256, 1000, 32768, 40000, 65000}) {
    SCOPED_TRACE(gap);
    UplinkDedupWindow w;
    ASSERT_TRUE(w.Accept(100));
    const auto fresh = static_cast<uint16_t>(100 + gap);
    EXPECT_TRUE(w.Accept(fresh));
    EXPECT_FALSE(w.Accept(fresh)) << "its duplicate";
    // 300 steps replace the whole window, so nothing from before the gap still has an influence.
    for (uint16_t k = 1; k <= 300; k++) {
      const auto s = static_cast<uint16_t>(fresh + k);
      ASSERT_TRUE(w.Accept(s)) << "fresh packet " << k << " after the gap";
      ASSERT_FALSE(w.Accept(s)) << "duplicate " << k;
    }
  }
}

TEST(UplinkDedupWindowTest, ObserveKeepsWindowCurrent) {
  // With Observe on every unflagged packet the window follows the stream, so
  // a duplicate of an unflagged-then-flagged packet is caught too.
  UplinkDedupWindow w;
  // Each step advances by 1. After 50000 is accepted, 49990 has age 10 and its mark from Observe
  // is still there.
  for (uint32_t s = 0; s < 50000; s++) w.Observe(static_cast<uint16_t>(s));
  EXPECT_EQ(w.highestSeq(), 49999);
  EXPECT_TRUE(w.Accept(50000));
  EXPECT_FALSE(w.Accept(50000));
  EXPECT_FALSE(w.Accept(49990)) << "observed earlier, in window";
}

}  // namespace
}  // namespace ombrix::protocol
