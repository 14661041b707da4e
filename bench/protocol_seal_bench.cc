// Sealing and opening of envelopes at typical datagram sizes, side by side
// with the bare libsodium AEAD call on the same bytes, plus the number of heap
// allocations per operation (operator new is counted for the whole program).
// At the end a table gives each of our operations as a ratio of its bare
// counterpart from the same run.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/alloc_counter.h"
#include "protocol/seal.h"
#include "protocol/wire.h"

namespace {

using namespace ombrix::protocol;

const AEAD& Key() {
  static const AEAD k([] {
    std::array<uint8_t, 32> a;
    a.fill(0x42);
    return a;
  }());
  return k;
}

const std::array<uint8_t, 32> kRawKey = [] {
  std::array<uint8_t, 32> a;
  a.fill(0x42);
  return a;
}();

std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i);
  return v;
}

// Counts allocations over the timed loop and reports them per operation.
struct AllocProbe {
  explicit AllocProbe(benchmark::State& s) : state(s), start(ombrix::base::AllocationCount()) {}
  ~AllocProbe() {
    const double per = state.iterations() == 0
                           ? 0
                           : double(ombrix::base::AllocationCount() - start) / double(state.iterations());
    state.counters["allocs_per_op"] = per;
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  }
  benchmark::State& state;
  uint64_t start;
};

void BM_Seal_Span(benchmark::State& state) {
  const auto pt = Payload(size_t(state.range(0)));
  std::vector<uint8_t> out(pt.size() + kEnvelopeOverhead);
  NonceCounter ctr;
  AllocProbe probe(state);
  for (auto _ : state) {
    auto n = SealWithAEADInto(std::span<uint8_t>(out), kTypeMedia, 0x1234, ctr.nextServerNonce(), pt, &Key());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}

void BM_Seal_Vector(benchmark::State& state) {
  const auto pt = Payload(size_t(state.range(0)));
  std::vector<uint8_t> dst;
  NonceCounter ctr;
  (void)SealWithAEADInto(&dst, kTypeMedia, 0x1234, ctr.nextServerNonce(), pt, &Key());  // warm capacity
  AllocProbe probe(state);
  for (auto _ : state) {
    auto st = SealWithAEADInto(&dst, kTypeMedia, 0x1234, ctr.nextServerNonce(), pt, &Key());
    benchmark::DoNotOptimize(st);
    benchmark::ClobberMemory();
  }
}

void BM_SealMedia_Span(benchmark::State& state) {
  const auto pt = Payload(size_t(state.range(0)) - kMediaHeaderSize);
  std::vector<uint8_t> out(pt.size() + kMediaHeaderSize + kEnvelopeOverhead);
  NonceCounter ctr;
  uint16_t seq = 0;
  AllocProbe probe(state);
  for (auto _ : state) {
    auto n = SealMediaInto(out, 0x1234, ctr.nextServerNonce(), seq++, 0, pt, &Key());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}

void BM_SealMedia_Vector(benchmark::State& state) {
  const auto pt = Payload(size_t(state.range(0)) - kMediaHeaderSize);
  std::vector<uint8_t> dst, scratch;
  NonceCounter ctr;
  uint16_t seq = 0;
  (void)SealMediaWithAEADInto(&dst, &scratch, 0x1234, ctr.nextServerNonce(), seq++, 0, pt, &Key());
  AllocProbe probe(state);
  for (auto _ : state) {
    auto st = SealMediaWithAEADInto(&dst, &scratch, 0x1234, ctr.nextServerNonce(), seq++, 0, pt, &Key());
    benchmark::DoNotOptimize(st);
    benchmark::ClobberMemory();
  }
}

// The bare call: the same AEAD on the same plaintext with an 18-byte header
// as associated data, into a ready buffer.
void BM_Sodium_Seal(benchmark::State& state) {
  const auto pt = Payload(size_t(state.range(0)));
  std::vector<uint8_t> out(pt.size() + kEnvelopeOverhead);
  std::array<uint8_t, 12> nonce{'O', 'M', 'B', 'X'};
  uint64_t c = 0;
  AllocProbe probe(state);
  for (auto _ : state) {
    nonce[11] = static_cast<uint8_t>(++c);
    unsigned long long maclen;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data() + 18, out.data() + 18 + pt.size(), &maclen,
                                                       pt.data(), pt.size(), out.data(), 18, nullptr,
                                                       nonce.data(), kRawKey.data());
    benchmark::ClobberMemory();
  }
}

void BM_Open_Into(benchmark::State& state) {
  const auto pt = Payload(size_t(state.range(0)));
  auto env = *SealWithAEAD(kTypeMedia, 0x1234, 7, pt, &Key());
  std::vector<uint8_t> out(pt.size());
  AllocProbe probe(state);
  for (auto _ : state) {
    auto o = OpenWithAEADInto(env, &Key(), out);
    if (!o) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(o);
    benchmark::ClobberMemory();
  }
}

void BM_Sodium_Open(benchmark::State& state) {
  const auto pt = Payload(size_t(state.range(0)));
  auto env = *SealWithAEAD(kTypeMedia, 0x1234, 7, pt, &Key());
  const auto nonce = MakeNonce(7);
  std::vector<uint8_t> out(pt.size());
  AllocProbe probe(state);
  for (auto _ : state) {
    int r = crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, env.data() + 18, pt.size(),
                                                               env.data() + 18 + pt.size(), env.data(), 18,
                                                               nonce.data(), kRawKey.data());
    if (r != 0) state.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
}

#define SIZES ->Arg(64)->Arg(300)->Arg(1200)->Arg(1400)
BENCHMARK(BM_Sodium_Seal) SIZES;
BENCHMARK(BM_Seal_Span) SIZES;
BENCHMARK(BM_Seal_Vector) SIZES;
BENCHMARK(BM_SealMedia_Span) SIZES;
BENCHMARK(BM_SealMedia_Vector) SIZES;
BENCHMARK(BM_Sodium_Open) SIZES;
BENCHMARK(BM_Open_Into) SIZES;

// Keeps every result so the ratios can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median counts (it also arrives alone
    // with --benchmark_report_aggregates_only); otherwise the single run.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.function_name + "/" + r.run_name.args;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        median[name] = r.GetAdjustedCPUTime();
      else if (r.run_type == Run::RT_Iteration)
        ns[name] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() {
    for (const auto& [name, t] : median) ns[name] = t;
    std::printf("\nratio to the bare libsodium call (goal <= 1.15):\n");
    const char* ours[][2] = {{"BM_Seal_Span", "BM_Sodium_Seal"},
                             {"BM_Seal_Vector", "BM_Sodium_Seal"},
                             {"BM_SealMedia_Span", "BM_Sodium_Seal"},
                             {"BM_SealMedia_Vector", "BM_Sodium_Seal"},
                             {"BM_Open_Into", "BM_Sodium_Open"}};
    for (const auto& pair : ours)
      for (int size : {64, 300, 1200, 1400}) {
        const std::string a = std::string(pair[0]) + "/" + std::to_string(size);
        const std::string b = std::string(pair[1]) + "/" + std::to_string(size);
        if (ns.count(a) && ns.count(b) && ns[b] > 0)
          std::printf("  %-26s %6.3f\n", a.c_str(), ns[a] / ns[b]);
      }
  }
  std::map<std::string, double> ns, median;
};

}  // namespace

int main(int argc, char** argv) {
  // sodium_init picks the fastest implementation for this CPU; before it the
  // bare calls would run the portable code and the ratios would flatter us.
  InitCrypto();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
