// Parity cost on the per-packet path: the RS encoder and CauchyEncode for
// every (k, m) the adaptive controller picks, beside bare ISA-L
// ec_encode_data on the same matrix and the plain table reference; XOR
// ingest beside a memcpy of the same bytes. Payloads are 1200 bytes.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstring>
#include <random>
#include <vector>

#include "protocol/fec.h"
#include "protocol/gf256.h"
#include "protocol/rs_fec.h"

namespace {

using namespace ombrix::protocol;

constexpr size_t kPayload = 1200;
constexpr size_t kShard = kPayload + 2;

// (k, m) per controller level: level 1, 2, 3 (two burst variants) and the
// keyframe targets (level 0 and 1 share 10 + 2).
const std::vector<std::vector<int64_t>> kLevels = {{12, 1}, {8, 2}, {8, 3}, {6, 3}, {10, 2}, {6, 4}};

struct Block {
  std::vector<std::vector<uint8_t>> data, parity;
  std::vector<const uint8_t*> in;
  std::vector<uint8_t*> out;
  Block(int k, int m) {
    std::mt19937 rng(1);
    for (int i = 0; i < k; i++) {
      data.emplace_back(kShard);
      for (auto& b : data.back()) b = static_cast<uint8_t>(rng());
    }
    parity.assign(m, std::vector<uint8_t>(kShard));
    for (auto& d : data) in.push_back(d.data());
    for (auto& p : parity) out.push_back(p.data());
  }
};

void SetBytes(benchmark::State& st, int k) {
  st.SetBytesProcessed(int64_t(st.iterations()) * k * int64_t(kPayload));
}

void BM_IsalBare(benchmark::State& st) {
  const int k = int(st.range(0)), m = int(st.range(1));
  Block b(k, m);
  std::vector<uint8_t> matrix(k * m), tables(32 * k * m);
  BuildCauchyMatrix(k, m, matrix.data());
  ec_init_tables(k, m, matrix.data(), tables.data());
  for (auto _ : st) {
    ec_encode_data(int(kShard), k, m, tables.data(), const_cast<uint8_t**>(b.in.data()),
                   b.out.data());
    benchmark::ClobberMemory();
  }
  SetBytes(st, k);
}

void BM_CauchyEncode(benchmark::State& st) {
  const int k = int(st.range(0)), m = int(st.range(1));
  Block b(k, m);
  for (auto _ : st) {
    CauchyEncode(k, m, kShard, b.in.data(), b.out.data());
    benchmark::ClobberMemory();
  }
  SetBytes(st, k);
}

void BM_CauchyEncodeReference(benchmark::State& st) {
  const int k = int(st.range(0)), m = int(st.range(1));
  Block b(k, m);
  for (auto _ : st) {
    CauchyEncodeReference(k, m, kShard, b.in.data(), b.out.data());
    benchmark::ClobberMemory();
  }
  SetBytes(st, k);
}

// One whole block through the encoder: k Ingest calls (each copies its
// payload into the block) and the flush that computes the parity.
void BM_RSEncoderBlock(benchmark::State& st) {
  const int k = int(st.range(0)), m = int(st.range(1));
  RSFECEncoder enc;
  enc.Configure(RSFECConfig{k, m, 0, 0, false});
  std::vector<uint8_t> payload(kPayload, 0x5A);
  payload[0] = 0x01;  // not a video packet
  uint16_t seq = 0;
  size_t frames = 0;
  for (auto _ : st) {
    for (int i = 0; i < k; i++) frames += enc.Ingest(seq++, payload).size();
    benchmark::DoNotOptimize(frames);
  }
  SetBytes(st, k);
}

// Bare ISA-L plus the k payload copies the encoder cannot avoid: the floor
// for BM_RSEncoderBlock.
void BM_IsalBarePlusCopies(benchmark::State& st) {
  const int k = int(st.range(0)), m = int(st.range(1));
  Block b(k, m);
  std::vector<uint8_t> payload(kPayload, 0x5A);
  std::vector<uint8_t> matrix(k * m), tables(32 * k * m);
  BuildCauchyMatrix(k, m, matrix.data());
  ec_init_tables(k, m, matrix.data(), tables.data());
  for (auto _ : st) {
    for (int i = 0; i < k; i++) std::memcpy(b.data[i].data() + 2, payload.data(), kPayload);
    ec_encode_data(int(kShard), k, m, tables.data(), const_cast<uint8_t**>(b.in.data()),
                   b.out.data());
    benchmark::ClobberMemory();
  }
  SetBytes(st, k);
}

void BM_XORIngest(benchmark::State& st) {
  FECEncoder enc;
  enc.Configure(FECConfig{int(st.range(0)), int(st.range(1))});
  std::vector<uint8_t> payload(kPayload, 0xA5);
  uint16_t seq = 0;
  for (auto _ : st) {
    auto f = enc.Ingest(seq++, payload);
    benchmark::DoNotOptimize(f);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kPayload));
}

void BM_Memcpy1200(benchmark::State& st) {
  std::vector<uint8_t> src(kPayload, 0xA5), dst(kPayload);
  for (auto _ : st) {
    std::memcpy(dst.data(), src.data(), kPayload);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kPayload));
}

void KM(benchmark::internal::Benchmark* b) {
  b->ArgNames({"k", "m"});
  for (const auto& a : kLevels) b->Args(a);
}

BENCHMARK(BM_IsalBare)->Apply(KM);
BENCHMARK(BM_CauchyEncode)->Apply(KM);
BENCHMARK(BM_CauchyEncodeReference)->Apply(KM);
BENCHMARK(BM_IsalBarePlusCopies)->Apply(KM);
BENCHMARK(BM_RSEncoderBlock)->Apply(KM);
BENCHMARK(BM_XORIngest)->ArgNames({"group", "stride"})->Args({10, 1})->Args({6, 3})->Args({4, 2});
BENCHMARK(BM_Memcpy1200);

}  // namespace

BENCHMARK_MAIN();
