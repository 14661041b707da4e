// Per-packet costs of the downlink pacer and the reliable channel, on
// virtual time. The pacer figures sit beside a plain copy-into-a-deque
// baseline so they read as a ratio; "allocs" counts heap allocations per
// packet (the pacer's steady state should show 0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <vector>

#include "base/alloc_counter.h"
#include "protocol/downlink_pacer.h"
#include "protocol/reliable_channel.h"

namespace ombrix::protocol {
namespace {

using std::chrono::microseconds;

const base::MonoTime kStart = base::MonoTime{} + std::chrono::hours(1);

void ReportAllocs(benchmark::State& state, uint64_t before, long packets) {
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(base::AllocationCount() - before) / static_cast<double>(packets ? packets : 1));
}

// One 1200-byte video packet in and whatever is due out, per iteration.
// Virtual time advances 400 us per packet (3 MB/s in), under the default
// paced rate, so the queue stays short as on a live stream.
void BM_PacerVideoEnqueueDequeue(benchmark::State& state) {
  const bool pacing = state.range(0) != 0;
  DownlinkPacer p(pacing);
  DequeueBatch batch;
  std::vector<uint8_t> pkt(1200, 0x42);
  base::MonoTime now = kStart;
  for (int i = 0; i < 5000; i++) {  // warm-up
    p.Enqueue(now, pkt, DownlinkClass::kVideo, 0, now, false);
    p.DequeueDueInto(batch, now, 128);
    now += microseconds(400);
  }
  const uint64_t before = base::AllocationCount();
  long out = 0;
  for (auto _ : state) {
    p.Enqueue(now, pkt, DownlinkClass::kVideo, 0, now, false);
    out += static_cast<long>(p.DequeueDueInto(batch, now, 128));
    benchmark::DoNotOptimize(p.NextWakeDelay(now));
    now += microseconds(400);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["out_per_in"] = static_cast<double>(out) / static_cast<double>(state.iterations());
  ReportAllocs(state, before, state.iterations());
}
BENCHMARK(BM_PacerVideoEnqueueDequeue)->Arg(1)->Arg(0)->ArgName("pacing");

// A video frame burst of 32 packets plus 2 audio packets, drained on a 1 ms
// timer: the audio overtakes the burst.
void BM_PacerBurstWithAudio(benchmark::State& state) {
  DownlinkPacer p(true);
  DequeueBatch batch;
  std::vector<uint8_t> video(1200, 0x42), audio(200, 0x33);
  base::MonoTime now = kStart;
  auto frame = [&] {
    for (int k = 0; k < 32; k++) p.Enqueue(now, video, DownlinkClass::kVideo, 0, now, false);
    for (int k = 0; k < 2; k++) p.Enqueue(now, audio, DownlinkClass::kAudio, 0, now, false);
    for (int ms = 0; ms < 16; ms++) {
      p.DequeueDueInto(batch, now, 128);
      now += std::chrono::milliseconds(1);
    }
  };
  for (int i = 0; i < 300; i++) frame();
  const uint64_t before = base::AllocationCount();
  for (auto _ : state) frame();
  state.SetItemsProcessed(state.iterations() * 34);
  ReportAllocs(state, before, state.iterations() * 34);
}
BENCHMARK(BM_PacerBurstWithAudio);

// Baseline: copy each packet into a fresh vector in a deque and pop it.
void BM_BaselineDequeCopy(benchmark::State& state) {
  std::deque<std::vector<uint8_t>> q;
  std::vector<uint8_t> pkt(1200, 0x42);
  const uint64_t before = base::AllocationCount();
  for (auto _ : state) {
    q.emplace_back(pkt.begin(), pkt.end());
    std::vector<uint8_t> out = std::move(q.front());
    q.pop_front();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  ReportAllocs(state, before, state.iterations());
}
BENCHMARK(BM_BaselineDequeCopy);

// One reliable message of `size` bytes: sender Enqueue, receiver Receive of
// every frame, sender ProcessAck of every ack. Items are frames.
void BM_ReliableEnqueueReceiveAck(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  ReliableChannel a, b;
  std::vector<uint8_t> body(size, 0x5A);
  long frames = 0;
  const uint64_t before = base::AllocationCount();
  for (auto _ : state) {
    auto wires = a.Enqueue(1, 3, body, kStart);
    for (const auto& w : wires) {
      auto r = b.Receive(w);
      a.ProcessAck(r.ack);
      benchmark::DoNotOptimize(r.messages.data());
    }
    frames += static_cast<long>(wires.size());
  }
  state.SetItemsProcessed(frames);
  ReportAllocs(state, before, frames);
}
BENCHMARK(BM_ReliableEnqueueReceiveAck)->Arg(100)->Arg(896)->Arg(9000);

// Frames arriving in reverse order within groups of 16: parking and
// selective acks on every frame.
void BM_ReliableReorderedReceive(benchmark::State& state) {
  ReliableChannel a, b;
  std::vector<uint8_t> body(500, 0x5A);
  long frames = 0;
  for (auto _ : state) {
    std::vector<std::vector<uint8_t>> group;
    for (int k = 0; k < 16; k++) group.push_back(a.Enqueue(1, 3, body, kStart)[0]);
    for (int k = 15; k >= 0; k--) a.ProcessAck(b.Receive(group[static_cast<size_t>(k)]).ack);
    frames += 16;
  }
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_ReliableReorderedReceive);

// The 15 ms tick with 40 unacknowledged frames (the bridge window), none due.
void BM_ReliableDueRetransmitsWindow(benchmark::State& state) {
  ReliableChannel a;
  std::vector<uint8_t> body(896, 0x5A);
  for (int k = 0; k < 40; k++) a.Enqueue(1, 3, body, kStart);
  const base::MonoTime tick = kStart + std::chrono::milliseconds(100);
  for (auto _ : state) benchmark::DoNotOptimize(a.DueRetransmits(tick));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReliableDueRetransmitsWindow);

}  // namespace
}  // namespace ombrix::protocol

BENCHMARK_MAIN();
