// The pacer sits on the per-packet path: once its queues and the caller's
// batch have warmed up, enqueueing and dequeueing must not touch the heap.
// This program counts its allocations (base/alloc_counter.h).
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/alloc_counter.h"
#include "protocol/downlink_pacer.h"

namespace ombrix::protocol {
namespace {

using std::chrono::milliseconds;
using C = DownlinkClass;

TEST(DownlinkPacerAlloc, SteadyStateEnqueueAndDequeueDoNotAllocate) {
  for (bool pacing : {true, false}) {
    SCOPED_TRACE(pacing);
    DownlinkPacer p(pacing);
    DequeueBatch batch;
    std::vector<uint8_t> big(1400, 0x42), audio(180, 0x33), parity(1400, 0x55);
    base::MonoTime now = base::MonoTime{} + std::chrono::hours(1);
    long sent = 0;
    auto step = [&](int i, size_t videoLen) {
      p.Enqueue(now, std::span(big).first(videoLen), C::kVideo, 0, now, false);
      if (i % 5 == 0) p.Enqueue(now, audio, C::kAudio, 0, now, false);
      if (i % 8 == 0) p.Enqueue(now, parity, C::kFEC, 0, now, true);
      if (i % 50 == 0) p.Enqueue(now, std::span(audio).first(40), C::kRetransmit, 7, now, false);
      sent += static_cast<long>(p.DequeueDueInto(batch, now, 128));
      (void)p.NextWakeDelay(now);
      now += milliseconds(1);
    };
    // Warm-up with full-size packets grows every buffer once.
    for (int i = 0; i < 3000; i++) step(i, 1400);
    const uint64_t before = base::AllocationCount();
    for (int i = 0; i < 20000; i++) step(i, 200 + (i * 37) % 1200);
    EXPECT_EQ(base::AllocationCount() - before, 0u);
    EXPECT_GT(sent, 20000);
    EXPECT_LT(p.PacedLen(), 64u);  // the queue stayed short: a real steady state
  }
}

}  // namespace
}  // namespace ombrix::protocol
