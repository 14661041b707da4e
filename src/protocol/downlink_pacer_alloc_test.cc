// The pacer sits on the per-packet path: once its queues and the caller's
// batch have warmed up, enqueueing and dequeueing must not touch the heap.
// This program replaces the global operator new to count allocations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "protocol/downlink_pacer.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocs{0};
}  // namespace

// The replacements pair malloc with free; GCC cannot see that they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocs.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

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
    g_allocs = 0;
    g_counting = true;
    for (int i = 0; i < 20000; i++) step(i, 200 + (i * 37) % 1200);
    g_counting = false;
    EXPECT_EQ(g_allocs.load(), 0);
    EXPECT_GT(sent, 20000);
    EXPECT_LT(p.PacedLen(), 64u);  // the queue stayed short: a real steady state
  }
}

}  // namespace
}  // namespace ombrix::protocol
