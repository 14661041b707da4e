// Parity is on the per-packet path: once warmed up, the encoders and the
// media ring allocate nothing per packet. Counts every operator new of this
// program (base/alloc_counter.h) while a steady stream runs.
#include <gtest/gtest.h>

#include <vector>

#include "base/alloc_counter.h"
#include "protocol/fec.h"
#include "protocol/media_ring.h"
#include "protocol/rs_fec.h"

namespace ombrix::protocol {
namespace {

std::vector<uint8_t> Packet(uint16_t seq) {
  // Varying sizes up to the limit, including video packets of growing frames.
  std::vector<uint8_t> p(24 + (seq * 37) % (kMaxFECPayload - 24), uint8_t(seq));
  p[0] = seq % 3 == 0 ? 0x02 : 0x03;
  p[3] = uint8_t(seq >> 5);  // frame index changes every 32 packets
  p[5] = uint8_t((seq & 31) << 3);  // unit index
  p[6] = 0xA0;  // 41 units per frame, so every frame is a keyframe
  return p;
}

TEST(FECAllocationTest, SteadyStateAllocatesNothingPerPacket) {
  FECEncoder xorEnc;
  RSFECEncoder rsEnc;
  MediaRingBuffer ring;
  base::FakeClock clock;
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 8192; i++) packets.push_back(Packet(uint16_t(i)));
  const FECConfig xorCfgs[] = {{10, 1}, {6, 3}, {4, 2}};
  const RSFECConfig rsCfgs[] = {{12, 1, 10, 2, true}, {8, 2, 8, 3, true}, {6, 3, 6, 4, true}};
  size_t frames = 0;
  auto run = [&](int from, int to) {
    for (int i = from; i < to; i++) {
      xorEnc.Configure(xorCfgs[(i / 1000) % 3]);
      rsEnc.Configure(rsCfgs[(i / 1000) % 3]);
      const auto& p = packets[size_t(i) % packets.size()];
      uint16_t seq = ring.Append(p, clock.Now());
      frames += xorEnc.Ingest(seq, p).has_value();
      frames += rsEnc.Ingest(seq, p).size();
    }
  };
  run(0, 8192);  // warm-up: the ring's slots reach their sizes
  const uint64_t before = base::AllocationCount();
  ASSERT_GT(before, 0u);  // the counter does see this program's allocations
  run(8192, 8192 * 3);
  EXPECT_EQ(base::AllocationCount() - before, 0u);
  EXPECT_GT(frames, 1000u);
}

}  // namespace
}  // namespace ombrix::protocol
