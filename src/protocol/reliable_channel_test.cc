/*
 * Drives ReliableChannel through hand-built byte frames and checks fragmentation, ordered
 * delivery, acknowledgements, retransmission and reassembly. Frame and Ack build the peer's input,
 * Parse reads back what the channel sends, and Tags reduces a receive result to the sub-types it
 * delivered. Time is passed in as kT0 plus an offset, so the retransmission tests run without
 * sleeping; only the sender race and the signal test start threads. The tests share no channel
 * state, and sequence numbers begin at 0 unless the constructor is given other starting points.
 */
#include "protocol/reliable_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"

namespace ombrix::protocol {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

// The instants handed to the channel are offsets from this fixed, non-zero one, so no expectation
// depends on when the test runs.
const base::MonoTime kT0 = base::MonoTime{} + std::chrono::hours(1000);

// The peer's view of a reliable frame, built byte by byte so the tests do not
// lean on the channel's own encoder.
Bytes Frame(uint32_t seq, uint32_t ack, uint8_t channel, uint8_t subType, uint8_t flags,
            const Bytes& body = {}) {
  // The header takes 11 bytes: seq in 0-3, ack in 4-7, then channel, sub-type and flags. Flag
  // value 1 means more fragments of the same message follow. An empty body leaves a frame of
  // exactly 11 bytes, which is still valid.
  Bytes f(11);
  base::PutU32(f.data(), seq);
  base::PutU32(f.data() + 4, ack);
  f[8] = channel;
  f[9] = subType;
  f[10] = flags;
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// An acknowledgement says that all numbers before next have arrived, and bit j of the bitmap says
// that next + 1 + j has too. Ack(12, 0x1) therefore covers everything up to 11 and also 13, but
// not 12.
Bytes Ack(uint32_t next, uint32_t bitmap) {
  Bytes a(8);
  base::PutU32(a.data(), next);
  base::PutU32(a.data() + 4, bitmap);
  return a;
}

uint32_t AckNext(const std::array<uint8_t, 8>& a) { return base::GetU32(a.data()); }
uint32_t AckBitmap(const std::array<uint8_t, 8>& a) { return base::GetU32(a.data() + 4); }

// i * 7 alone repeats every 256 bytes, so the i >> 8 term shifts each later run: byte 0 is salt,
// byte 256 is salt + 1. Data joined at the wrong offset then fails the comparison instead of
// matching by chance.
Bytes Pattern(size_t n, uint8_t salt = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + salt + (i >> 8));
  return b;
}

// The body is a copy of what follows the 11 header bytes, so a parsed frame does not depend on the
// wire buffer staying alive.
struct ParsedFrame {
  uint32_t seq, ack;
  uint8_t channel, subType, flags;
  Bytes body;
};
ParsedFrame Parse(const Bytes& w) {
  EXPECT_GE(w.size(), 11u);
  return {base::GetU32(w.data()), base::GetU32(w.data() + 4), w[8], w[9], w[10],
          Bytes(w.begin() + 11, w.end())};
}

// Single-frame messages, told apart by sub-type.
Bytes Msg(uint32_t seq, uint8_t tag) { return Frame(seq, 0, 0, tag, 0, {tag}); }

// Keeps delivery order, so comparing with ElementsAre checks the order as well as which messages
// came out.
std::vector<uint8_t> Tags(const ReliableReceiveResult& r) {
  std::vector<uint8_t> t;
  for (const auto& m : r.messages) t.push_back(m.SubType);
  return t;
}

// ---- Sending and fragmentation ----

TEST(ReliableChannelSend, SplitsIntoNineHundredBytePieces) {
  struct Case {
    size_t size;
    size_t frames;
    size_t lastLen;
  };
  // The sizes sit on both sides of each multiple of 900. An empty message still takes one frame,
  // 900 must not spill into a second, and 1801 becomes 900 + 900 + 1.
  const Case cases[] = {
      {0, 1, 0}, {1, 1, 1}, {900, 1, 900}, {901, 2, 1}, {1800, 2, 900}, {1801, 3, 1}, {2700, 3, 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ReliableChannel ch;
    const Bytes body = Pattern(c.size);
    auto wires = ch.Enqueue(1, 3, body, kT0);
    ASSERT_EQ(wires.size(), c.frames);
    Bytes joined;
    for (size_t i = 0; i < wires.size(); i++) {
      ParsedFrame f = Parse(wires[i]);
      EXPECT_EQ(f.seq, i);
      EXPECT_EQ(f.ack, 0u);
      EXPECT_EQ(f.channel, 1);
      EXPECT_EQ(f.subType, 3);
      // Only the last frame has the flag clear; that is how the receiver finds the end of a
      // message.
      EXPECT_EQ(f.flags, i + 1 < wires.size() ? 1 : 0);
      EXPECT_LE(f.body.size(), 900u);
      if (i + 1 < wires.size()) {
        EXPECT_EQ(f.body.size(), 900u);
      }
      joined.insert(joined.end(), f.body.begin(), f.body.end());
    }
    EXPECT_EQ(Parse(wires.back()).body.size(), c.lastLen);
    EXPECT_EQ(joined, body);
    // Unacknowledged data is counted in frames, not messages, so an 1801-byte message counts as 3.
    EXPECT_EQ(ch.UnackedCount(), c.frames);
  }
}

TEST(ReliableChannelSend, NumbersContinueAndPiggybackCurrentNextExpected) {
  ReliableChannel ch;
  ch.Enqueue(0, 1, Pattern(10), kT0);
  ch.Receive(Msg(0, 1));
  ch.Receive(Msg(1, 2));
  // Sequence 0 went to the first message and peer frames 0 and 1 have arrived, so the two pieces
  // of this 1000-byte message take 1 and 2 and both carry ack 2.
  auto w = ch.Enqueue(0, 2, Pattern(1000), kT0);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(Parse(w[0]).seq, 1u);
  EXPECT_EQ(Parse(w[1]).seq, 2u);
  EXPECT_EQ(Parse(w[0]).ack, 2u);
}

TEST(ReliableChannelSend, ConcurrentSendersNeverInterleaveOneMessage) {
  ReliableChannel ch;
  // 2 x 40 messages of 3 frames stay under the unacknowledged caps.
  constexpr int kPerThread = 40;
  // Sized before the threads start, and each thread appends only to its own entry, so the results
  // need no lock. The channel itself is what the two threads share.
  std::vector<std::vector<Bytes>> got(2);
  auto sender = [&](int t) {
    for (int i = 0; i < kPerThread; i++) {
      auto w = ch.Enqueue(static_cast<uint8_t>(t), 0, Pattern(1900), kT0);
      got[t].insert(got[t].end(), w.begin(), w.end());
    }
  };
  std::thread a(sender, 0), b(sender, 1);
  a.join();
  b.join();
  EXPECT_EQ(ch.UnackedCount(), 2u * kPerThread * 3);
  std::set<uint32_t> seqs;
  for (const auto& list : got) {
    // 1900 bytes make pieces of 900, 900 and 100, so each step of 3 is one message. Its numbers
    // must be consecutive even while the other thread is sending.
    for (size_t i = 0; i < list.size(); i += 3) {
      const uint32_t s = Parse(list[i]).seq;
      EXPECT_EQ(Parse(list[i + 1]).seq, s + 1);
      EXPECT_EQ(Parse(list[i + 2]).seq, s + 2);
    }
    for (const auto& w : list) seqs.insert(Parse(w).seq);
  }
  // 240 distinct numbers for 240 frames shows that none was given out twice across the threads.
  EXPECT_EQ(seqs.size(), 2u * kPerThread * 3);
}

// ---- Receiving: order, parking, duplicates ----

TEST(ReliableChannelReceive, ShortFrameIsNotOkAndEmptyBodyIsAMessage) {
  ReliableChannel ch;
  // One byte short of the header.
  Bytes ten(10, 0);
  auto r = ch.Receive(ten);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.messages.empty());

  // Sequence 0 is still the expected number here, so the short frame must not have advanced the
  // receive state.
  r = ch.Receive(Frame(0, 0, 2, 3, 0));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].Channel, 2);
  EXPECT_EQ(r.messages[0].SubType, 3);
  EXPECT_TRUE(r.messages[0].Body.empty());
  EXPECT_EQ(AckNext(r.ack), 1u);
}

TEST(ReliableChannelReceive, ReorderedFramesDeliverInOrderWithSelectiveAck) {
  ReliableChannel ch;
  auto r2 = ch.Receive(Msg(2, 12));
  EXPECT_TRUE(r2.messages.empty());
  EXPECT_EQ(AckNext(r2.ack), 0u);
  EXPECT_EQ(AckBitmap(r2.ack), 0x2u);  // seq 2 = next + 1 + 1

  auto r1 = ch.Receive(Msg(1, 11));
  EXPECT_TRUE(r1.messages.empty());
  EXPECT_EQ(AckBitmap(r1.ack), 0x3u);

  // Filling the gap releases the parked frames in the same call, and the bitmap empties because
  // nothing is left beyond the new next number.
  auto r0 = ch.Receive(Msg(0, 10));
  EXPECT_THAT(Tags(r0), testing::ElementsAre(10, 11, 12));
  EXPECT_EQ(AckNext(r0.ack), 3u);
  EXPECT_EQ(AckBitmap(r0.ack), 0u);
}

TEST(ReliableChannelReceive, ParkingWindowIsSixtyFourFrames) {
  struct Case {
    uint32_t ahead;
    bool kept;
  };
  // The distances are counted from the expected number 0. With 64 places, 0 to 63 are accepted and
  // 64 is the first one dropped.
  for (const Case c : {Case{1, true}, Case{32, true}, Case{63, true}, Case{64, false},
                       Case{1000, false}}) {
    SCOPED_TRACE(c.ahead);
    ReliableChannel ch;
    ch.Receive(Msg(c.ahead, 99));
    ReliableReceiveResult last;
    size_t delivered = 0;
    // Fills the gap in order, one delivery per frame. For ahead = 63 the last call also releases
    // the parked frame, 64 in total; for ahead = 64 the far frame was dropped, so the total is 64
    // as well, without it.
    for (uint32_t s = 0; s < c.ahead; s++) {
      last = ch.Receive(Msg(s, 1));
      delivered += last.messages.size();
    }
    // The far frame arrives in the same pass as the gap's last frame only
    // when it was parked.
    EXPECT_EQ(delivered, c.ahead + (c.kept ? 1 : 0));
    EXPECT_EQ(AckNext(last.ack), c.ahead + (c.kept ? 1 : 0));
  }
}

TEST(ReliableChannelReceive, BitmapCoversThirtyTwoFramesPastTheGap) {
  ReliableChannel ch;
  for (uint32_t s : {1u, 2u, 33u, 34u, 63u}) ch.Receive(Msg(s, 1));
  auto r = ch.Receive(Msg(40, 1));
  EXPECT_EQ(AckNext(r.ack), 0u);
  // Bit j stands for seq 1 + j, j = 0..31: seqs 1 and 2 are bits 0 and 1;
  // 33 onwards lie beyond the bitmap but stay parked.
  EXPECT_EQ(AckBitmap(r.ack), 0x3u);
  // Sequence 32 is 0 + 1 + 31, the highest bit the bitmap can show.
  r = ch.Receive(Msg(32, 1));
  EXPECT_EQ(AckBitmap(r.ack), 0x80000003u);
  // Delivery moves the base to 3, so bit j now stands for 4 + j. That brings 33 and 34 into view,
  // while 40 and 63 are parked but still out of range.
  r = ch.Receive(Msg(0, 1));
  EXPECT_EQ(r.messages.size(), 3u);  // 0, 1, 2; 32 and later wait for 3
  EXPECT_EQ(AckNext(r.ack), 3u);
  EXPECT_EQ(AckBitmap(r.ack), 0x70000000u);  // 32, 33, 34 = 3 + 1 + 28..30
}

TEST(ReliableChannelReceive, DuplicatesDeliverNothingAndGiveTheCurrentAck) {
  ReliableChannel ch;
  ASSERT_EQ(ch.Receive(Msg(0, 1)).messages.size(), 1u);
  ch.Receive(Msg(2, 3));
  // One duplicate was already delivered and the other is still parked. The answer must repeat the
  // unchanged state, next 1 with bit 0 for sequence 2, because a peer that resends may have missed
  // the earlier acknowledgement.
  for (const Bytes& dup : {Msg(0, 1), Msg(2, 3)}) {
    auto r = ch.Receive(dup);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(AckNext(r.ack), 1u);
    EXPECT_EQ(AckBitmap(r.ack), 0x1u);
  }
  auto r = ch.Receive(Msg(1, 2));
  EXPECT_THAT(Tags(r), testing::ElementsAre(2, 3));  // seq 2 delivered once
}

TEST(ReliableChannelReceive, SequenceNumbersWrapAroundZero) {
  // The second argument is the first number expected from the peer. Starting two below the wrap
  // makes the four frames FFFFFFFE, FFFFFFFF, 0 and 1, so ordering has to use wrapping distances
  // rather than plain comparison.
  ReliableChannel ch(0, 0xFFFFFFFEu);
  auto r = ch.Receive(Msg(1, 4));
  EXPECT_EQ(AckNext(r.ack), 0xFFFFFFFEu);
  EXPECT_EQ(AckBitmap(r.ack), 0x4u);  // 1 = next + 1 + 2
  r = ch.Receive(Msg(0xFFFFFFFFu, 2));
  EXPECT_EQ(AckBitmap(r.ack), 0x5u);
  r = ch.Receive(Msg(0, 3));
  EXPECT_TRUE(r.messages.empty());
  r = ch.Receive(Msg(0xFFFFFFFEu, 1));
  EXPECT_THAT(Tags(r), testing::ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(AckNext(r.ack), 2u);
  // A frame from before the wrap is now behind and only re-acked.
  r = ch.Receive(Msg(0xFFFFFFFFu, 2));
  EXPECT_TRUE(r.messages.empty());
  EXPECT_EQ(AckNext(r.ack), 2u);
}

// ---- Acknowledgements ----

TEST(ReliableChannelAck, CumulativeAndSelective) {
  struct Case {
    const char* name;
    uint32_t first;  // first send seq; 5 frames are sent
    Bytes ack;
    std::vector<uint32_t> remaining;
    bool signalled;
  };
  // Worked example for "bitmap only": 0xA has bits 1 and 3 set, which stand for 10 + 1 + 1 = 12
  // and 10 + 1 + 3 = 14, so 10, 11 and 13 remain. In the last case the cumulative part frees
  // FFFFFFFD and FFFFFFFE, and bit 1 frees sequence 1. The short acknowledgement has 7 bytes and
  // must change nothing, although its first four would read as 15.
  const Case cases[] = {
      {"cumulative", 10, Ack(12, 0), {12, 13, 14}, true},
      {"c+1 by bitmap bit 0 keeps c", 10, Ack(12, 0x1), {12, 14}, true},
      {"bitmap only", 10, Ack(10, 0xA), {10, 11, 13}, true},
      {"everything", 10, Ack(15, 0), {}, true},
      {"stale", 10, Ack(10, 0), {10, 11, 12, 13, 14}, false},
      {"short ack ignored", 10, Bytes{0, 0, 0, 15, 0, 0, 0}, {10, 11, 12, 13, 14}, false},
      {"cumulative across the wrap", 0xFFFFFFFEu, Ack(1, 0), {1, 2}, true},
      {"selective across the wrap", 0xFFFFFFFDu, Ack(0xFFFFFFFFu, 0x2), {0xFFFFFFFFu, 0},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReliableChannel ch(c.first, 0);
    std::vector<Bytes> sent;
    for (int i = 0; i < 5; i++) sent.push_back(ch.Enqueue(0, 1, Pattern(5), kT0)[0]);
    ch.ProcessAck(c.ack);
    // The signal must be raised only when frames were actually removed; the stale and short cases
    // remove none.
    EXPECT_EQ(ch.AckNotify().TryTake(), c.signalled);
    EXPECT_EQ(ch.UnackedCount(), c.remaining.size());
    // What is still unacknowledged is exactly what gets resent.
    auto due = ch.DueRetransmits(kT0 + milliseconds(150));
    // All five were sent at kT0, so at 150 ms, the first timeout, each one still held is due. The
    // comparison is ordered, so resends must come in send order, across the wrap too.
    std::vector<uint32_t> resent;
    for (const auto& w : due.frames) resent.push_back(Parse(w).seq);
    EXPECT_EQ(resent, c.remaining);
  }
}

TEST(ReliableChannelAck, PiggybackedAckRemovesFramesAndSignals) {
  ReliableChannel ch;
  for (int i = 0; i < 3; i++) ch.Enqueue(0, 1, Pattern(5), kT0);
  // Ack 2 in the header of a data frame frees 0 and 1 just as ProcessAck would, leaving only 2.
  auto r = ch.Receive(Frame(0, 2, 0, 1, 0));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(ch.UnackedCount(), 1u);
  EXPECT_TRUE(ch.AckNotify().TryTake());
  EXPECT_FALSE(ch.AckNotify().TryTake());  // capacity one
  // The same acknowledgement again removes nothing and does not signal.
  ch.Receive(Frame(1, 2, 0, 1, 0));
  EXPECT_FALSE(ch.AckNotify().TryTake());
  // A frame beyond the window still carries a usable acknowledgement.
  ch.Receive(Frame(500, 3, 0, 1, 0));
  EXPECT_EQ(ch.UnackedCount(), 0u);
  EXPECT_TRUE(ch.AckNotify().TryTake());
}

// At most one signal is pending, however often Notify is called. A successful WaitFor consumes it,
// which is why the following TryTake finds nothing; a wait of zero only polls.
TEST(AckSignalTest, CollapsesSignalsAndWakesAWaiter) {
  AckSignal s;
  EXPECT_FALSE(s.WaitFor(base::Duration::zero()));
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.WaitFor(base::Duration::zero()));
  EXPECT_FALSE(s.TryTake());

  // Notify may run before or after the wait begins. Both orders pass because an early signal stays
  // pending; the 20 seconds only bound a failing run.
  std::thread notifier([&] { s.Notify(); });
  EXPECT_TRUE(s.WaitFor(std::chrono::seconds(20)));
  notifier.join();

  // With no signal pending, a stop request must end the wait early and return false, whether it
  // comes before or during the wait.
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(s.WaitFor(std::chrono::seconds(20), stop.get_token()));
  stopper.join();
}

// ---- Retransmission and the dead channel ----

TEST(ReliableChannelRetransmit, TimeoutTable) {
  struct Case {
    int retries;
    int64_t ns;
  };
  // The timeout starts at 150 ms and grows by half with each retry: 150, 225, 337.5, 506.25. The
  // next step would be 759.375 ms, so from the fourth retry on the limit of 600 ms applies.
  for (const Case c : {Case{0, 150000000}, Case{1, 225000000}, Case{2, 337500000},
                       Case{3, 506250000}, Case{4, 600000000}, Case{6, 600000000},
                       Case{23, 600000000}}) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  ReliableRetransmitTimeout(c.retries))
                  .count(),
              c.ns)
        << c.retries;
  }
}

TEST(ReliableChannelRetransmit, ScheduleOnFifteenMillisecondTickUntilDead) {
  ReliableChannel ch;
  ch.Enqueue(0, 1, Pattern(20), kT0);
  std::vector<int64_t> resendMs;
  int64_t deadMs = -1;
  // The message is never acknowledged, and the channel sees time only in steps of 15 ms, so a
  // timeout takes effect on the first multiple of 15 at or after it; 712.5 ms becomes 720.
  for (int64_t t = 15; t <= 20000; t += 15) {
    auto r = ch.DueRetransmits(kT0 + milliseconds(t));
    if (r.dead) {
      EXPECT_TRUE(r.frames.empty());
      deadMs = t;
      break;
    }
    ASSERT_LE(r.frames.size(), 1u);
    if (!r.frames.empty()) {
      EXPECT_EQ(Parse(r.frames[0]).seq, 0u);
      resendMs.push_back(t);
    }
  }
  // 150, 375, 712.5, 1218.75 and 1818.75 ms land on the next tick; then
  // every 600 ms up to the 24th resend.
  std::vector<int64_t> want = {150, 375, 720, 1230, 1830};
  while (want.size() < 24) want.push_back(want.back() + 600);
  // The list ends at 1830 + 19 * 600 = 13230 ms, the 24th resend. The channel is then reported
  // dead on the very next tick, not after one more timeout.
  EXPECT_EQ(resendMs, want);
  EXPECT_EQ(deadMs, 13230 + 15);
}

TEST(ReliableChannelRetransmit, ResendsCarryTheCurrentAckAndStopOnceAcked) {
  ReliableChannel ch;
  ch.Enqueue(0, 1, Pattern(20), kT0);
  // Sent 100 ms later, so its first timeout falls at 250 ms and the two frames come due
  // separately.
  ch.Enqueue(0, 1, Pattern(20), kT0 + milliseconds(100));
  ch.Receive(Msg(0, 1));
  ch.Receive(Msg(1, 1));
  auto r = ch.DueRetransmits(kT0 + milliseconds(150));
  ASSERT_EQ(r.frames.size(), 1u);  // the second frame is not due yet
  EXPECT_EQ(Parse(r.frames[0]).seq, 0u);
  // The frame was first sent with ack 0. Frames 0 and 1 have arrived since, so the resend has to
  // carry the acknowledgement as it stands now.
  EXPECT_EQ(Parse(r.frames[0]).ack, 2u);

  ch.ProcessAck(Ack(1, 0));
  r = ch.DueRetransmits(kT0 + milliseconds(250));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(Parse(r.frames[0]).seq, 1u);
  ch.ProcessAck(Ack(2, 0));
  // Runs well past the roughly 13 seconds after which an unanswered frame kills the channel: with
  // nothing outstanding it must neither resend nor die.
  for (int64_t t = 265; t < 30000; t += 15) {
    r = ch.DueRetransmits(kT0 + milliseconds(t));
    ASSERT_FALSE(r.dead);
    ASSERT_TRUE(r.frames.empty());
  }
}

TEST(ReliableChannelRetransmit, EndToEndOverALossyLinkDeliversEverything) {
  // Two channels on virtual time; every third datagram in each direction is
  // lost, acks included. Everything must arrive once and in order.
  ReliableChannel a, b;
  base::MonoTime now = kT0;
  int counter = 0;
  // One counter serves both directions, so an arriving frame also uses up a count for its
  // acknowledgement, and the losses fall on different frames from pass to pass.
  auto lost = [&] { return ++counter % 3 == 0; };
  std::vector<Bytes> delivered;
  std::vector<Bytes> sent;
  std::vector<Bytes> toB;
  for (int i = 0; i < 40; i++) {
    // The sizes run from 0 to 2425 bytes, so the 40 messages make 67 frames of one to three
    // pieces. They are all sent in one burst, more than the 64 places of the parking window.
    sent.push_back(Pattern(static_cast<size_t>(i * 97 % 2500), static_cast<uint8_t>(i)));
    for (auto& w : a.Enqueue(0, static_cast<uint8_t>(i), sent.back(), now)) toB.push_back(w);
  }
  for (int tick = 0; tick < 2000 && a.UnackedCount() > 0; tick++) {
    for (auto& w : toB) {
      if (lost()) continue;
      auto r = b.Receive(w);
      for (auto& m : r.messages) delivered.push_back(m.Body);
      // When only the acknowledgement is lost, the sender repeats a frame the receiver already
      // has. Nothing may be delivered twice because of that, and the final comparison would show
      // it.
      if (!lost()) a.ProcessAck(r.ack);
    }
    toB.clear();
    now += milliseconds(15);
    auto due = a.DueRetransmits(now);
    ASSERT_FALSE(due.dead);
    toB = due.frames;
  }
  EXPECT_EQ(a.UnackedCount(), 0u);
  EXPECT_EQ(delivered, sent);
}

// ---- Reassembly and its cap ----

// Feeds a message of `size` bytes as frames of at most 900 bytes.
uint32_t FeedMessage(ReliableChannel& ch, uint32_t seq, uint8_t channel, uint8_t subType,
                     const Bytes& body, std::vector<DeliveredMessage>* out) {
  size_t off = 0;
  // The do-while sends one frame even for an empty body. The returned number is the next unused
  // one, so calls can be chained on the same channel.
  do {
    const size_t len = std::min<size_t>(900, body.size() - off);
    const bool more = off + len < body.size();
    auto r = ch.Receive(Frame(seq++, 0, channel, subType, more ? 1 : 0,
                              Bytes(body.begin() + off, body.begin() + off + len)));
    for (auto& m : r.messages) out->push_back(std::move(m));
    off += len;
  } while (off < body.size());
  return seq;
}

TEST(ReliableChannelReassembly, JoinsFragmentsPerChannel) {
  ReliableChannel ch;
  std::vector<DeliveredMessage> got;
  const Bytes big = Pattern(2000, 1), small = Pattern(30, 2);
  // A message on channel 1 with a one-frame message of channel 0 in between.
  ch.Receive(Frame(0, 0, 1, 3, 1, Bytes(big.begin(), big.begin() + 900)));
  // Sequence numbers run across all channels, but fragments are collected per channel. This
  // message is delivered at once although channel 1 is still incomplete, and must not end up
  // inside it.
  auto r = ch.Receive(Frame(1, 0, 0, 2, 0, small));
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].Body, small);
  ch.Receive(Frame(2, 0, 1, 3, 1, Bytes(big.begin() + 900, big.begin() + 1800)));
  r = ch.Receive(Frame(3, 0, 1, 3, 0, Bytes(big.begin() + 1800, big.end())));
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].Channel, 1);
  EXPECT_EQ(r.messages[0].Body, big);
}

TEST(ReliableChannelReassembly, CapsAMessageAtTwoHundredFiftySixKiB) {
  struct Case {
    const char* name;
    size_t size;
    bool delivered;
  };
  // With a cap of 262144 bytes, a message at the cap is 291 full pieces and one of 244 bytes, so
  // one byte more overflows in the final piece. The far larger one overflows at piece 292 of 347,
  // and the pieces after the cut have to be discarded too.
  const Case cases[] = {
      {"exactly the cap", kReliableReassemblyCap, true},
      {"one byte over, in the last piece", kReliableReassemblyCap + 1, false},
      {"far over, more pieces after the cut", kReliableReassemblyCap + 50000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReliableChannel ch;
    std::vector<DeliveredMessage> got;
    uint32_t seq = FeedMessage(ch, 0, 1, 3, Pattern(c.size, 5), &got);
    ASSERT_EQ(got.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(got[0].Body, Pattern(c.size, 5));
    }
    // The next message on the same channel arrives whole, with nothing of
    // the dropped one in front of it, and the stream keeps its order.
    got.clear();
    const Bytes next = Pattern(1500, 9);
    seq = FeedMessage(ch, seq, 1, 4, next, &got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].SubType, 4);
    EXPECT_EQ(got[0].Body, next);
    auto r = ch.Receive(Msg(seq, 7));
    EXPECT_THAT(Tags(r), testing::ElementsAre(7));
  }
}

TEST(ReliableChannelReassembly, CapIsPerChannelNumber) {
  ReliableChannel ch;
  std::vector<DeliveredMessage> got;
  // Two large partial messages on different channels, interleaved, each
  // within the cap on its own.
  const Bytes a = Pattern(200 * 1024, 1), b = Pattern(200 * 1024, 2);
  uint32_t seq = 0;
  for (size_t off = 0; off < a.size(); off += 900) {
    const size_t len = std::min<size_t>(900, a.size() - off);
    const uint8_t more = off + len < a.size() ? 1 : 0;
    // The pieces alternate with a first, so a is also completed first, which fixes the order
    // expected below.
    for (const auto* m : {&a, &b}) {
      auto r = ch.Receive(Frame(seq++, 0, m == &a ? 1 : 2, 3, more,
                                Bytes(m->begin() + off, m->begin() + off + len)));
      for (auto& d : r.messages) got.push_back(std::move(d));
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Body, a);
  EXPECT_EQ(got[1].Body, b);
}

}  // namespace
}  // namespace ombrix::protocol
