// Phone sessions at the relay, measured over real loopback sockets:
//  - handshakes per second (probe-less hello / hello-ack with key derivation,
//    session creation with its downlink task, eviction of the previous one);
//  - the ping round trip the relay adds, beside a bare UDP echo thread on the
//    same loopback path, the two measured alternately in one loop;
//  - the receive path per datagram (handleInboundDatagram on sealed session
//    datagrams of a few types) beside a bare AEAD open of the same
//    datagrams, the two timed alternately batch by batch.
// A table at the end gives the figures as ratios from the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/sessions_support.h"

namespace ombrix::sessions_test {
namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Figures for the closing table, by name.
std::map<std::string, double>& Summary() {
  static std::map<std::string, double> m;
  return m;
}

// ---------------------------------------------------------------------------
// Handshakes: one phone saying hello again and again with new client nonces
// (each new session stays pending; past the pending bound the oldest pending
// one makes room). Virtual time moves
// one second per hello so the relay's limiter for unproven senders stays out
// of the measurement; it limits real senders to 10 hellos per second per
// address.
void BM_Handshake(benchmark::State& state) {
  LoopbackRelay r({.maxSessions = 1, .virtualTime = true});
  if (!r.ok()) return state.SkipWithError(r.error.c_str());
  auto phone = r.Phone();
  for (auto _ : state) {
    r.clock.Advance(1s);
    auto s = phone->Hello(HelloWith(), 2000ms, 1);
    if (!s.ok()) return state.SkipWithError(s.error_text().c_str());
    benchmark::DoNotOptimize(s->id);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Ping round trip: the relay (its receive task, open, replay window, reply
// seal and send; the client's seal and open) against a thread that echoes
// datagrams of the sealed ping's size on the same loopback path.
class EchoThread {
 public:
  EchoThread() : sock_(LoopbackSocket()), addr_(SeenAs(sock_)) {
    thread_ = std::jthread([this](std::stop_token st) {
      std::vector<uint8_t> buf(2048);
      while (!st.stop_requested()) {
        network::RecvResult rr = network::RecvFrom(sock_.fd(), buf, 100);
        if (rr.status != network::RecvStatus::kOk) continue;
        network::SendTo(sock_.fd(), std::span(buf.data(), rr.size), rr.from);
      }
    });
  }
  ~EchoThread() {
    thread_.request_stop();
    thread_.join();
  }
  const network::UDPEndpoint& addr() const { return addr_; }

 private:
  network::UDPSocket sock_;
  network::UDPEndpoint addr_;
  std::jthread thread_;
};

void BM_PingRoundTrip(benchmark::State& state) {
  LoopbackRelay r({.virtualTime = false});
  if (!r.ok()) return state.SkipWithError(r.error.c_str());
  auto phone = r.Phone();
  if (!phone->Hello(HelloWith(), 2000ms).ok()) return state.SkipWithError("no hello-ack");
  EchoThread echo;
  network::UDPSocket client = LoopbackSocket();
  const std::vector<uint8_t> datagram(16 + pr::kEnvelopeOverhead, 0x5A);  // a sealed 16-byte ping
  std::vector<uint8_t> buf(2048);
  std::vector<double> relayUs, echoUs;
  for (auto _ : state) {
    auto t0 = Clock::now();
    network::SendTo(client.fd(), datagram, echo.addr());
    network::RecvResult rr = network::RecvFrom(client.fd(), buf, 2000);
    auto t1 = Clock::now();
    if (rr.status != network::RecvStatus::kOk) return state.SkipWithError("echo lost");
    auto p = phone->Ping(2000ms, 16);
    auto t2 = Clock::now();
    if (!p.ok()) return state.SkipWithError(p.error_text().c_str());
    echoUs.push_back(Micros(t1 - t0));
    relayUs.push_back(Micros(t2 - t1));
  }
  const double e50 = Percentile(echoUs, 0.5), r50 = Percentile(relayUs, 0.5);
  const double e99 = Percentile(echoUs, 0.99), r99 = Percentile(relayUs, 0.99);
  state.counters["echo_p50_us"] = e50;
  state.counters["relay_p50_us"] = r50;
  state.counters["added_p50_us"] = r50 - e50;
  state.counters["echo_p99_us"] = e99;
  state.counters["relay_p99_us"] = r99;
  state.counters["relay/echo"] = e50 > 0 ? r50 / e50 : 0;
  Summary()["ping round trip p50: relay / bare echo"] = e50 > 0 ? r50 / e50 : 0;
  Summary()["ping round trip p50: added by the relay, us"] = r50 - e50;
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// ---------------------------------------------------------------------------
// Receive path per datagram: handleInboundDatagram called directly (as the
// receive task does) on authentic session datagrams with fresh counters,
// against OpenWithAEAD on the very same datagrams. Manual time is the
// relay's; the bare figure is a counter.
struct Kind {
  const char* name;
  uint8_t type;
  std::vector<uint8_t> plaintext;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> k = {
      {"ping16", pr::kTypePing, std::vector<uint8_t>(16, 0x11)},
      {"ack8", pr::kTypeReliableAck, std::vector<uint8_t>(8, 0)},
      {"media200_no_stream", pr::kTypeMedia, pr::EncodeMedia(1, 0, std::vector<uint8_t>(200, 0x22))},
      {"media1200_no_stream", pr::kTypeMedia, pr::EncodeMedia(1, 0, std::vector<uint8_t>(1200, 0x22))},
      {"linkreport16", pr::kTypeLinkReport, [] {
         pr::LinkReport lr;
         lr.extended = true;
         return pr::EncodeLinkReport(lr);
       }()},
  };
  return k;
}

void BM_ReceivePath(benchmark::State& state) {
  const Kind& kind = Kinds()[static_cast<size_t>(state.range(0))];
  state.SetLabel(kind.name);
  LoopbackRelay r({.virtualTime = true});
  if (!r.ok()) return state.SkipWithError(r.error.c_str());
  auto phone = r.Phone();
  if (!phone->Hello(HelloWith(), 2000ms).ok()) return state.SkipWithError("no hello-ack");
  SessionPeer peer(*phone, r.pairing);
  const network::UDPEndpoint from = SeenAs(*phone);
  const relay::RelaySocketPtr sock = relay::RelayServerPeer::runSockets(*r.relay).at(0);

  constexpr size_t kBatch = 512;
  uint64_t counter = 1000;
  std::vector<std::vector<uint8_t>> batch(kBatch);
  // For pings, also the bare work of an answer: open, seal the 16-byte
  // reply, send it from a plain socket to the same phone.
  const bool answered = kind.type == pr::kTypePing;
  network::UDPSocket plain = LoopbackSocket();
  std::vector<uint8_t> reply(16 + pr::kEnvelopeOverhead);
  uint64_t replyCounter = pr::kFirstServerNonce;
  double relayNs = 0, openNs = 0, answerNs = 0;
  uint64_t n = 0;
  for (auto _ : state) {
    for (auto& d : batch) d = peer.Seal(kind.type, kind.plaintext, counter++);
    DrainQueued(phone->fd());  // ping replies
    auto t0 = Clock::now();
    for (const auto& d : batch) relay::RelayServerPeer::handleInboundDatagram(*r.relay, d, from, sock);
    auto t1 = Clock::now();
    for (const auto& d : batch) {
      auto o = pr::OpenWithAEAD(d, &peer.sessionAEAD());
      benchmark::DoNotOptimize(o);
    }
    auto t2 = Clock::now();
    if (answered) {
      for (const auto& d : batch) {
        auto o = pr::OpenWithAEAD(d, &peer.sessionAEAD());
        if (!o) continue;
        auto n = pr::SealWithAEADInto(std::span<uint8_t>(reply), pr::kTypePing, peer.id(), replyCounter++,
                                      std::span(o->plaintext).first(16), &peer.sessionAEAD());
        if (n.ok()) network::SendTo(plain.fd(), std::span(reply.data(), *n), from);
      }
      answerNs += std::chrono::duration<double, std::nano>(Clock::now() - t2).count();
      DrainQueued(phone->fd());
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    relayNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    openNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    n += kBatch;
  }
  if (n == 0) return;
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["relay_ns/dgram"] = relayNs / static_cast<double>(n);
  state.counters["open_ns/dgram"] = openNs / static_cast<double>(n);
  state.counters["relay/open"] = openNs > 0 ? relayNs / openNs : 0;
  Summary()[std::string("receive path ") + kind.name + ": handleInboundDatagram / bare open"] =
      openNs > 0 ? relayNs / openNs : 0;
  if (answered && answerNs > 0) {
    state.counters["open_seal_send_ns/dgram"] = answerNs / static_cast<double>(n);
    state.counters["relay/open_seal_send"] = relayNs / answerNs;
    Summary()[std::string("receive path ") + kind.name + ": handleInboundDatagram / bare open+seal+send"] =
        relayNs / answerNs;
  }
}
BENCHMARK(BM_ReceivePath)->DenseRange(0, 4)->UseManualTime()->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace ombrix::sessions_test

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-70s %s\n", "figure (same run)", "value");
  for (const auto& [name, v] : ombrix::sessions_test::Summary()) std::printf("%-70s %.2f\n", name.c_str(), v);
  return 0;
}
