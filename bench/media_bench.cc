// The media path under load, console -> relay -> phone over loopback in one
// process, each figure printed beside its baseline from the same run:
//
//  1. forwarding: the largest packet rate the relay forwards without loss
//     with its media tasks pinned to one core, and its CPU time per
//     forwarded packet, beside the floor: the same receive + seal + send in
//     a bare loop on the same core;
//  2. latency per class: one-way added latency of audio during 40 Mbit/s
//     video bursts (p50/p99/p99.9) against the direct path without the
//     relay, and video's added delay against the pacer's own figure (the
//     DownlinkPacer run on virtual time with the same traffic);
//  3. 16 sessions at 40 Mbit/s each: relay CPU, resident memory per session,
//     loss.
//
// Goals: CPU per packet <= 2.5 x the floor; audio p99 added <= 0.5 ms during
// video bursts; no loss at 16 x 40 Mbit/s; <= 8 MiB resident per streaming
// session. Every loop is bounded in count and time. --quick shortens every
// phase (a smoke run). --log-per-second runs phases 1 and 2 twice, without
// and then with one event-log line per second (through the relay's log and
// a file log's background writer in the same process), and prints the CPU
// per packet and audio p99 of both side by side.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc_counter.h"  // every heap allocation of the process is counted, so the
                                // forwarding phase shows the relay's allocations per packet
#include "base/bytes.h"
#include "base/random.h"
#include "base/clock.h"
#include "base/json.h"
#include "network/socket.h"
#include "protocol/crypto.h"
#include "protocol/downlink_pacer.h"
#include "protocol/reliable_channel.h"
#include "protocol/seal.h"
#include "protocol/wire.h"
#include "relay/event_log.h"
#include "relay/server.h"

namespace {

namespace pr = ombrix::protocol;
namespace net = ombrix::network;
namespace base = ombrix::base;
using ombrix::relay::RelayServer;

// ---- Small helpers ------------------------------------------------------------

int64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}
int64_t ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}
int64_t ProcessCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}
long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu % std::max(1, static_cast<int>(std::thread::hardware_concurrency())), &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}
void SpinUntil(int64_t ns) {
  for (;;) {
    int64_t now = MonoNs();
    if (now >= ns) return;
    if (ns - now > 200000) {
      timespec d{0, static_cast<long>(ns - now - 100000)};
      nanosleep(&d, nullptr);
    }
  }
}

struct Pct {
  std::vector<double> v;
  double At(double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(v.size() - 1, i)];
  }
};

net::UDPSocket LoopbackSocket() {
  auto s = net::ListenUDP4OnInterface("127.0.0.1:0", "");
  if (!s.ok()) {
    std::fprintf(stderr, "socket: %s\n", s.error_text().c_str());
    std::exit(1);
  }
  return std::move(s.value());
}
net::UDPEndpoint Local(const net::UDPSocket& s) { return *s.LocalEndpoint(); }

// Simulator-style console packets: video (kind 2) counter at 9, time at 17;
// audio (kind 3) counter at 1, time at 9, marker 1 at 19.
void MakeVideo(std::vector<uint8_t>& p, size_t len, uint16_t frame, uint16_t unit, uint16_t units,
               uint64_t ctr, int64_t ns) {
  p.assign(len, 0);
  p[0] = 0x02;
  base::PutU16(&p[3], frame);
  base::PutU32(&p[5], (uint32_t{unit} << 21) | (uint32_t{static_cast<uint16_t>(units - 1)} << 10));
  base::PutU64(&p[9], ctr);
  base::PutU64(&p[17], static_cast<uint64_t>(ns));
}
void MakeAudio(std::vector<uint8_t>& p, size_t len, uint64_t ctr, int64_t ns) {
  p.assign(len, 0);
  p[0] = 0x03;
  base::PutU64(&p[1], ctr);
  base::PutU64(&p[9], static_cast<uint64_t>(ns));
  p[19] = 1;
}
struct PacketInfo {
  bool video = false;
  uint64_t ctr = 0;
  int64_t ns = 0;
};
std::optional<PacketInfo> ReadPacket(std::span<const uint8_t> p) {
  if (p.size() >= 25 && p[0] == 0x02) return PacketInfo{true, base::GetU64(&p[9]), static_cast<int64_t>(base::GetU64(&p[17]))};
  if (p.size() >= 20 && p[0] == 0x03) return PacketInfo{false, base::GetU64(&p[1]), static_cast<int64_t>(base::GetU64(&p[9]))};
  return std::nullopt;
}

// Sends a batch of datagrams to one address with sendmmsg.
void SendBatch(int fd, const std::vector<std::vector<uint8_t>>& pkts, size_t n, const net::UDPEndpoint& to) {
  sockaddr_storage ss{};
  socklen_t sl = to.ToSockaddr(&ss, AF_INET);
  thread_local std::vector<mmsghdr> msgs;
  thread_local std::vector<iovec> iov;
  if (msgs.size() < n) {
    msgs.resize(n);
    iov.resize(n);
  }
  for (size_t i = 0; i < n; i++) {
    iov[i] = {const_cast<uint8_t*>(pkts[i].data()), pkts[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &ss;
    msgs[i].msg_hdr.msg_namelen = sl;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  while (done < n) {
    int r = sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(n - done), 0);
    if (r <= 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
      return;
    }
    done += static_cast<size_t>(r);
  }
}

// ---- A phone for the bench ----------------------------------------------------------

class BenchPhone {
 public:
  BenchPhone(const RelayServer& relay, net::UDPEndpoint relayAddr)
      : sock_(LoopbackSocket()), relay_(relayAddr), psk_(relay.PairingSecret()), secret_(relay.PairingSecret()) {
    int sz = 8 << 20;
    (void)setsockopt(sock_.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof(sz));
    (void)setsockopt(sock_.fd(), SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
  }
  int fd() const { return sock_.fd(); }
  const pr::AEAD* aead() const { return sess_ ? &*sess_ : nullptr; }

  bool Hello(uint16_t caps) {
    pr::Hello h;
    base::RandomBytes(h.clientNonce);
    h.clientName = "bench";
    h.capabilities = caps;
    auto d = pr::SealWithAEAD(pr::kTypeHello, 0, pr::RandomNonceCounter(false), pr::EncodeHello(h), &psk_);
    for (int attempt = 0; attempt < 5; attempt++) {
      net::SendTo(sock_.fd(), *d, relay_);
      std::vector<uint8_t> buf(8192);
      auto r = net::RecvFrom(sock_.fd(), buf, 500);
      if (r.status != net::RecvStatus::kOk) continue;
      auto o = pr::OpenWithAEAD(std::span<const uint8_t>(buf.data(), r.size), &psk_);
      if (!o || o->type != pr::kTypeHelloAck) continue;
      auto ack = pr::DecodeHelloAck(o->plaintext);
      if (!ack) continue;
      auto key = pr::DeriveSessionKey(secret_, h.clientNonce, ack->serverNonce);
      if (!key.ok()) return false;
      sess_.emplace(*key);
      id_ = ack->sessionId;
      return true;
    }
    return false;
  }
  void Send(uint8_t type, std::span<const uint8_t> pt) {
    auto d = pr::SealWithAEAD(type, id_, ++ctr_, pt, &*sess_);
    if (d.ok()) net::SendTo(sock_.fd(), *d, relay_);
  }
  bool OpenStream(uint16_t port) {
    std::string body = R"({"targetIP":"127.0.0.1","udpPort":)" + std::to_string(port) + "}";
    for (auto& f : rc_.Enqueue(0, pr::kCtrlOpenStreamRequest,
                               {reinterpret_cast<const uint8_t*>(body.data()), body.size()},
                               base::MonoClock::now())) {
      Send(pr::kTypeReliableData, f);
    }
    std::vector<uint8_t> buf(8192);
    int64_t until = MonoNs() + 2000000000;
    while (MonoNs() < until) {
      auto r = net::RecvFrom(sock_.fd(), buf, 200);
      if (r.status != net::RecvStatus::kOk) continue;
      auto o = pr::OpenWithAEAD(std::span<const uint8_t>(buf.data(), r.size), &*sess_);
      if (!o || o->type != pr::kTypeReliableData) continue;
      auto rr = rc_.Receive(o->plaintext);
      if (rr.ok) Send(pr::kTypeReliableAck, rr.ack);
      for (auto& m : rr.messages) {
        if (m.SubType != pr::kCtrlOpenStreamResponse) continue;
        auto j = base::ParseJson(std::string(m.Body.begin(), m.Body.end()));
        return j && j->value("ok", false);
      }
    }
    return false;
  }
  void Bye() { Send(pr::kTypeBye, {}); }

 private:
  net::UDPSocket sock_;
  net::UDPEndpoint relay_;
  pr::AEAD psk_;
  ombrix::profile::SecretKey secret_;
  std::optional<pr::AEAD> sess_;
  uint64_t id_ = 0;
  uint64_t ctr_ = 0;
  pr::ReliableChannel rc_;
};

// A console socket and the relay-side stream address it learnt.
struct Stream {
  net::UDPSocket console = LoopbackSocket();
  std::unique_ptr<BenchPhone> phone;
  net::UDPEndpoint relayStream;
  std::atomic<uint64_t> sent{0}, received{0};
};

// A relay on loopback whose UDP allow-set holds the given console ports.
struct BenchRelay {
  explicit BenchRelay(const std::vector<uint16_t>& consolePorts) {
    dir = std::filesystem::temp_directory_path() / ("ombrix-media-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    ombrix::relay::RelayOptions o;
    o.Store = std::make_shared<ombrix::profile::ConfigStore>((dir / "config.json").string());
    o.LogDir = (dir / "logs").string();
    o.BindLoopbackOnly = true;
    o.AllowLoopback = true;
    o.DisableSideEffects = true;
    o.MaxSessions = 16;
    o.DeviceName = "bench";
    for (uint16_t p : consolePorts) o.AllowedUDPPorts.insert(p);
    auto r = ombrix::relay::NewRelayServer(std::move(o));
    if (!r.ok() || !(*r)->Start(0).ok()) {
      std::fprintf(stderr, "relay: %s\n", r.ok() ? (*r)->LastError().c_str() : r.error_text().c_str());
      std::exit(1);
    }
    relay = std::move(r.value());
    addr = net::UDPEndpoint(*net::IPAddr::Parse("127.0.0.1"), relay->BoundPort());
  }
  ~BenchRelay() {
    relay->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Hello, open, and one uplink datagram so the console learns the stream's
  // relay-side address.
  bool Connect(Stream& s, uint16_t caps) {
    s.phone = std::make_unique<BenchPhone>(*relay, addr);
    if (!s.phone->Hello(caps) || !s.phone->OpenStream(Local(s.console).port)) return false;
    const char hi[] = "hi";
    s.phone->Send(pr::kTypeMedia, pr::EncodeMedia(0, 0, {reinterpret_cast<const uint8_t*>(hi), 2}));
    std::vector<uint8_t> buf(2048);
    auto r = net::RecvFrom(s.console.fd(), buf, 1000);
    if (r.status != net::RecvStatus::kOk) return false;
    s.relayStream = r.from;
    return true;
  }
  std::filesystem::path dir;
  std::unique_ptr<RelayServer> relay;
  net::UDPEndpoint addr;
};

// One event-log line per second while it lives (--log-per-second): through
// the relay's own log (memory, change notification, the writer's queue) and
// a file log in the bench directory, whose background writer appends to
// Ombrix.log as the relay's does when it keeps a file.
bool g_logPerSecond = false;
double g_lastCpuRatio = NAN;  // the forwarding phase's CPU per packet over the floor's
struct LogTicker {
  LogTicker(BenchRelay& br) : file(&clock, (br.dir / "filelog" / "Ombrix.log").string(), true) {
    if (!g_logPerSecond) return;
    task = std::jthread([this, &br](std::stop_token stop) {
      for (int n = 0; !stop.stop_requested(); n++) {
        const std::string line = "手机已接入：bench-" + std::to_string(n) + " via 127.0.0.1:40000";
        br.relay->appendLog(line);
        file.append(line);
        for (int i = 0; i < 100 && !stop.stop_requested(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ombrix::base::SystemClock clock;
  ombrix::relay::EventLog file;
  std::jthread task;
};

// Receives on a set of sockets until `stop`, handing each datagram to fn.
// recvmmsg keeps the receiver cheap beside the relay.
template <typename Fn>
void ReceiveLoop(const std::vector<int>& fds, std::atomic<bool>& stop, Fn&& fn) {
  constexpr int kBatch = 64;
  std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(2048));
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<pollfd> pfds;
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
  while (!stop.load(std::memory_order_relaxed)) {
    if (poll(pfds.data(), pfds.size(), 20) <= 0) continue;
    for (size_t k = 0; k < pfds.size(); k++) {
      if (!(pfds[k].revents & POLLIN)) continue;
      for (int i = 0; i < kBatch; i++) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(pfds[k].fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      for (int i = 0; i < n; i++) fn(k, std::span<uint8_t>(bufs[i].data(), msgs[i].msg_len));
    }
  }
}

// ---- 1. Forwarding rate and CPU per packet ------------------------------------------

constexpr int kRelayCpu = 2, kSenderCpu = 4, kReceiverCpu = 6;

struct RunResult {
  uint64_t sent = 0, received = 0;
  double cpuNsPerPacket = 0;  // of the forwarding side
  double allocsPerPacket = 0;  // heap allocations of the whole process per packet
};

// Sends `count` 1200-byte video packets at `pps` to `to`, in batches of 16.
void SendSteady(int fd, const net::UDPEndpoint& to, double pps, uint64_t count, int64_t deadlineNs) {
  std::vector<std::vector<uint8_t>> pkts(16);
  const double gapNs = 1e9 / pps;
  const int64_t t0 = MonoNs();
  uint64_t sent = 0;
  while (sent < count && MonoNs() < deadlineNs) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(16, count - sent));
    SpinUntil(t0 + static_cast<int64_t>(static_cast<double>(sent) * gapNs));
    for (size_t i = 0; i < n; i++) MakeVideo(pkts[i], 1200, 1, 0, 1, sent + i + 1, MonoNs());
    SendBatch(fd, pkts, n, to);
    sent += n;
  }
}

// One trial through the relay: relay media tasks on kRelayCpu (the process
// affinity at relay start), sender and receiver on cores of their own.
RunResult RelayTrial(BenchRelay& br, Stream& s, double pps, double seconds) {
  const uint64_t count = static_cast<uint64_t>(pps * seconds);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  std::atomic<int64_t> rxCpu{0}, txCpu{0};
  std::thread rx([&] {
    PinTo(kReceiverCpu);
    int64_t c0 = ThreadCpuNs();
    ReceiveLoop({s.phone->fd()}, stop, [&](size_t, std::span<uint8_t> d) {
      if (d.size() > 1 && d[1] == pr::kTypeMedia) got.fetch_add(1, std::memory_order_relaxed);
    });
    rxCpu = ThreadCpuNs() - c0;
  });
  const int64_t main0 = ThreadCpuNs();
  const int64_t p0 = ProcessCpuNs();
  std::atomic<uint64_t> allocs{0};
  std::thread tx([&] {
    PinTo(kSenderCpu);
    int64_t c0 = ThreadCpuNs();
    // Allocations counted while packets flow (thread start-up excluded).
    const uint64_t a0 = ombrix::base::AllocationCount();
    SendSteady(s.console.fd(), s.relayStream, pps, count, MonoNs() + static_cast<int64_t>((seconds + 2) * 1e9));
    allocs = ombrix::base::AllocationCount() - a0;
    txCpu = ThreadCpuNs() - c0;
  });
  tx.join();
  // Drain: wait until nothing more arrives for 100 ms (at most 1 s).
  uint64_t last = got.load();
  for (int i = 0; i < 10; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t now = got.load();
    if (now == last && now >= count) break;
    last = now;
  }
  stop = true;
  rx.join();
  const int64_t p1 = ProcessCpuNs();
  const int64_t mainCpu = ThreadCpuNs() - main0;
  RunResult r;
  r.sent = count;
  r.received = got.load();
  r.cpuNsPerPacket = static_cast<double>(p1 - p0 - rxCpu - txCpu - mainCpu) / static_cast<double>(std::max<uint64_t>(1, r.received));
  r.allocsPerPacket = static_cast<double>(allocs.load()) / static_cast<double>(std::max<uint64_t>(1, r.sent));
  (void)br;
  return r;
}

// The floor: one thread on the relay's core receiving each console packet,
// sealing it as a media datagram and sending it to the phone socket.
RunResult FloorTrial(double pps, double seconds) {
  net::UDPSocket console = LoopbackSocket(), in = LoopbackSocket(), out = LoopbackSocket(), phone = LoopbackSocket();
  int sz = 8 << 20;
  (void)setsockopt(phone.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof(sz));
  (void)setsockopt(in.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof(sz));
  pr::AEAD aead(std::array<uint8_t, 32>{9});
  const uint64_t count = static_cast<uint64_t>(pps * seconds);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  std::atomic<int64_t> fwdCpu{0};
  const net::UDPEndpoint phoneAddr = Local(phone);
  std::thread fwd([&] {
    PinTo(kRelayCpu);
    int64_t c0 = ThreadCpuNs();
    std::vector<uint8_t> buf(4096), sealed(4096 + 64);
    uint64_t ctr = pr::kFirstServerNonce;
    uint16_t seq = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      net::RecvResult r = net::RecvFrom(in.fd(), buf, 20);
      if (r.status != net::RecvStatus::kOk) continue;
      auto n = pr::SealMediaInto(sealed, 1, ctr++, seq++, 0, std::span<const uint8_t>(buf.data(), r.size), &aead);
      if (n.ok()) net::SendTo(out.fd(), std::span<const uint8_t>(sealed.data(), *n), phoneAddr);
    }
    fwdCpu = ThreadCpuNs() - c0;
  });
  std::thread rx([&] {
    PinTo(kReceiverCpu);
    ReceiveLoop({phone.fd()}, stop, [&](size_t, std::span<uint8_t> d) {
      if (d.size() > 1 && d[1] == pr::kTypeMedia) got.fetch_add(1, std::memory_order_relaxed);
    });
  });
  std::atomic<uint64_t> allocs{0};
  std::thread tx([&] {
    PinTo(kSenderCpu);
    const uint64_t a0 = ombrix::base::AllocationCount();
    SendSteady(console.fd(), Local(in), pps, count, MonoNs() + static_cast<int64_t>((seconds + 2) * 1e9));
    allocs = ombrix::base::AllocationCount() - a0;
  });
  tx.join();
  for (int i = 0; i < 10 && got.load() < count; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  fwd.join();
  rx.join();
  RunResult r;
  r.sent = count;
  r.received = got.load();
  r.cpuNsPerPacket = static_cast<double>(fwdCpu.load()) / static_cast<double>(std::max<uint64_t>(1, r.received));
  r.allocsPerPacket = static_cast<double>(allocs.load()) / static_cast<double>(std::max<uint64_t>(1, r.sent));
  return r;
}

double ForwardingPhase(bool quick) {
  std::printf("\n== 1. forwarding on one core (1200-byte video packets, steady rate, no pacing, no FEC)\n");
  // The relay's tasks inherit the affinity of the thread that starts them.
  PinTo(kRelayCpu);
  Stream s;
  BenchRelay br({Local(s.console).port});
  const uint16_t caps = pr::kCapPingClock;  // no pacing, no parity: pure forwarding
  if (!br.Connect(s, caps)) {
    std::printf("could not open a stream\n");
    return NAN;
  }
  LogTicker logLines(br);
  PinTo(kSenderCpu + 1);  // the main thread stays off the relay's core
  const double trial = quick ? 0.2 : 0.5;
  // Largest loss-free rate by bisection (on a log scale), bounded in trials.
  auto search = [&](const char* who, auto&& run) {
    double lo = 10000, hi = quick ? 80000 : 400000;
    RunResult atLo = run(lo);
    double best = atLo.received == atLo.sent ? lo : 0;
    for (int i = 0; i < (quick ? 3 : 9) && best > 0; i++) {
      double mid = std::sqrt(lo * hi);
      RunResult r = run(mid);
      bool clean = r.received == r.sent;
      std::printf("  %-6s trial %8.0f pkt/s: sent %7" PRIu64 " received %7" PRIu64 " %s\n", who, mid, r.sent,
                  r.received, clean ? "no loss" : "loss");
      if (clean) {
        best = lo = mid;
      } else {
        hi = mid;
      }
    }
    return best;
  };
  const double best = search("relay", [&](double pps) { return RelayTrial(br, s, pps, trial); });
  const double floorBest = search("floor", [&](double pps) { return FloorTrial(pps, trial); });
  // CPU per packet side by side at the same rate, below the largest clean one.
  const double rate = std::max(10000.0, std::floor(std::min(best, floorBest) * 0.7 / 1000) * 1000);
  const double secs = quick ? 0.3 : 2.0;
  RunResult relay = RelayTrial(br, s, rate, secs);
  RunResult floor = FloorTrial(rate, secs);
  std::printf("largest loss-free rate: relay %.0f pkt/s (%.1f Mbit/s of payload)   floor %.0f pkt/s: %.2f of the floor's\n",
              best, best * 1200 * 8 / 1e6, floorBest, floorBest > 0 ? best / floorBest : NAN);
  std::printf("at %.0f pkt/s:   relay %6.2f us/packet (received %" PRIu64 "/%" PRIu64 ")   floor %6.2f us/packet (received %" PRIu64 "/%" PRIu64 ")\n",
              rate, relay.cpuNsPerPacket / 1e3, relay.received, relay.sent, floor.cpuNsPerPacket / 1e3, floor.received,
              floor.sent);
  std::printf("heap allocations per packet while streaming (ring warm): relay %.4f   floor %.4f\n", relay.allocsPerPacket,
              floor.allocsPerPacket);
  const double ratio = relay.cpuNsPerPacket / floor.cpuNsPerPacket;
  std::printf("CPU per packet: %.2f x the floor (goal <= 2.5): %s\n", ratio, ratio <= 2.5 ? "met" : "NOT met");
  s.phone->Bye();
  g_lastCpuRatio = ratio;
  return relay.cpuNsPerPacket / 1e3;
}

// ---- 2. Latency per class ------------------------------------------------------------

struct Traffic {
  double videoMbps = 40;
  int fps = 60;
  size_t packetBytes = 1200;
  double audioEveryMs = 2.5;
  size_t audioBytes = 120;
  double seconds = 6;
};

// Frames as bursts (one sendmmsg per frame) and audio on its own schedule,
// from one thread, to `to`.
void SendBursts(int fd, const net::UDPEndpoint& to, const Traffic& t, std::atomic<uint64_t>* sentCount) {
  const size_t frameBytes = static_cast<size_t>(t.videoMbps * 1e6 / 8 / t.fps);
  const size_t units = (frameBytes + t.packetBytes - 1) / t.packetBytes;
  std::vector<std::vector<uint8_t>> frame(units), audio(1);
  const int64_t t0 = MonoNs() + 5000000;
  const int64_t frameNs = static_cast<int64_t>(1e9 / t.fps), audioNs = static_cast<int64_t>(t.audioEveryMs * 1e6);
  const int64_t end = t0 + static_cast<int64_t>(t.seconds * 1e9);
  int64_t nextFrame = t0, nextAudio = t0 + audioNs / 3;
  uint64_t ctr = 0;
  uint16_t frameNo = 0;
  while (std::min(nextFrame, nextAudio) < end) {
    if (nextAudio <= nextFrame) {
      SpinUntil(nextAudio);
      MakeAudio(audio[0], t.audioBytes, ++ctr, MonoNs());
      SendBatch(fd, audio, 1, to);
      nextAudio += audioNs;
    } else {
      SpinUntil(nextFrame);
      const int64_t ns = MonoNs();
      for (size_t u = 0; u < units; u++) {
        MakeVideo(frame[u], t.packetBytes, frameNo, static_cast<uint16_t>(u), static_cast<uint16_t>(units), ++ctr, ns);
      }
      SendBatch(fd, frame, units, to);
      frameNo++;
      nextFrame += frameNs;
    }
    if (sentCount) sentCount->store(ctr, std::memory_order_relaxed);
  }
}

struct ClassLatency {
  Pct audio, video;
  uint64_t received = 0;
};

// Receives until the sender is done and the path is drained; `open` turns a
// datagram into the console payload (sealed media through the relay, or the
// payload itself on the direct path).
template <typename Open>
ClassLatency MeasureLatency(int rxFd, int txFd, const net::UDPEndpoint& to, const Traffic& t, Open&& open) {
  ClassLatency out;
  std::atomic<bool> stop{false};
  std::thread rx([&] {
    PinTo(kReceiverCpu);
    ReceiveLoop({rxFd}, stop, [&](size_t, std::span<uint8_t> d) {
      const int64_t now = MonoNs();
      auto p = open(d);
      if (!p) return;
      auto info = ReadPacket(*p);
      if (!info) return;
      out.received++;
      (info->video ? out.video : out.audio).v.push_back(static_cast<double>(now - info->ns) / 1e6);
    });
  });
  std::thread tx([&] {
    PinTo(kSenderCpu);
    SendBursts(txFd, to, t, nullptr);
  });
  tx.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  rx.join();
  return out;
}

// The pacer's own figure: the same traffic through a DownlinkPacer on
// virtual time, dequeued the way the downlink loop does (at once when due,
// else after NextWakeDelay, at least 1 ms). Gives each video packet's time
// in the pacer.
Pct PacerModelVideoDelay(const Traffic& t) {
  pr::DownlinkPacer pacer(true);
  pr::DequeueBatch batch;
  Pct out;
  const size_t frameBytes = static_cast<size_t>(t.videoMbps * 1e6 / 8 / t.fps);
  const size_t units = (frameBytes + t.packetBytes - 1) / t.packetBytes;
  base::MonoTime now{};
  const base::Duration frameGap = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / t.fps));
  const base::Duration audioGap = std::chrono::nanoseconds(static_cast<int64_t>(t.audioEveryMs * 1e6));
  base::MonoTime nextFrame = now, nextAudio = now + audioGap / 3, end = now + std::chrono::nanoseconds(static_cast<int64_t>(t.seconds * 1e9));
  std::vector<uint8_t> video(t.packetBytes, 0), audio(t.audioBytes, 0);
  video[0] = 0x02;
  audio[0] = 0x03;
  std::optional<base::MonoTime> wakeAt;
  while (now < end) {
    base::MonoTime next = std::min(nextFrame, nextAudio);
    if (wakeAt && *wakeAt < next) next = *wakeAt;
    now = next;
    if (now == nextFrame) {
      for (size_t u = 0; u < units; u++) pacer.Enqueue(now, video, pr::DownlinkClass::kVideo, 0, now, false);
      nextFrame += frameGap;
    }
    if (now == nextAudio) {
      pacer.Enqueue(now, audio, pr::DownlinkClass::kAudio, 0, now, false);
      nextAudio += audioGap;
    }
    for (;;) {
      pacer.DequeueDueInto(batch, now, 128);
      for (const pr::QueuedPacket& p : batch) {
        if (p.Kind == pr::DownlinkClass::kVideo) out.v.push_back(std::chrono::duration<double, std::milli>(now - p.EnqueuedAt).count());
      }
      pr::PacerWake w = pacer.NextWakeDelay(now);
      if (!w.due) {
        wakeAt.reset();
        break;
      }
      if (w.delay == base::Duration::zero()) continue;
      wakeAt = now + std::max<base::Duration>(w.delay, std::chrono::milliseconds(1));
      break;
    }
  }
  return out;
}

double LatencyPhase(bool quick) {
  Traffic t;
  if (quick) t.seconds = 1;
  std::printf("\n== 2. one-way latency per class: %.0f Mbit/s video as %d bursts/s of %zu-byte packets, %zu-byte audio every %.1f ms, %.0f s\n",
              t.videoMbps, t.fps, t.packetBytes, t.audioBytes, t.audioEveryMs, t.seconds);
  // Direct path: console socket straight to the phone socket.
  net::UDPSocket console = LoopbackSocket(), phone = LoopbackSocket();
  int sz = 8 << 20;
  (void)setsockopt(phone.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof(sz));
  ClassLatency direct = MeasureLatency(phone.fd(), console.fd(), Local(phone), t,
                                       [](std::span<uint8_t> d) { return std::optional<std::span<const uint8_t>>(d); });

  PinTo(kRelayCpu);
  Stream s;
  BenchRelay br({Local(s.console).port});
  if (!br.Connect(s, 0x7F)) {  // everything negotiated: pacing on, parity when loss is seen
    std::printf("could not open a stream\n");
    return NAN;
  }
  LogTicker logLines(br);
  PinTo(kSenderCpu + 1);
  const pr::AEAD* aead = s.phone->aead();
  ClassLatency viaRelay = MeasureLatency(s.phone->fd(), s.console.fd(), s.relayStream, t,
                                         [aead](std::span<uint8_t> d) -> std::optional<std::span<const uint8_t>> {
                                           auto o = pr::OpenWithAEADInPlace(d, aead);
                                           if (!o || o->type != pr::kTypeMedia || o->plaintext.size() < 3) return std::nullopt;
                                           return o->plaintext.subspan(3);
                                         });
  s.phone->Bye();
  Pct model = PacerModelVideoDelay(t);

  auto row = [](const char* name, Pct& relay, Pct& base) {
    std::printf("  %-22s relay %7.3f %7.3f %7.3f   baseline %7.3f %7.3f %7.3f   added %7.3f %7.3f %7.3f   (%zu samples)\n", name,
                relay.At(0.5), relay.At(0.99), relay.At(0.999), base.At(0.5), base.At(0.99), base.At(0.999),
                relay.At(0.5) - base.At(0.5), relay.At(0.99) - base.At(0.99), relay.At(0.999) - base.At(0.999),
                relay.v.size());
  };
  std::printf("  ms: p50 p99 p99.9\n");
  row("audio vs direct", viaRelay.audio, direct.audio);
  row("video vs direct", viaRelay.video, direct.video);
  // Video's added delay beside the pacer's own figure for this traffic.
  std::printf("  %-22s model %7.3f %7.3f %7.3f   (DownlinkPacer on virtual time, same traffic)\n", "pacer's own video delay",
              model.At(0.5), model.At(0.99), model.At(0.999));
  const double audioAdded99 = viaRelay.audio.At(0.99) - direct.audio.At(0.99);
  std::printf("audio p99 added during video bursts: %.3f ms (goal <= 0.5 ms): %s\n", audioAdded99,
              audioAdded99 <= 0.5 ? "met" : "NOT met");
  const double videoAdded99 = viaRelay.video.At(0.99) - direct.video.At(0.99);
  std::printf("video p99 added %.3f ms against the pacer's own p99 %.3f ms: %.2f x\n", videoAdded99, model.At(0.99),
              model.At(0.99) > 0 ? videoAdded99 / model.At(0.99) : NAN);
  std::printf("received: relay %" PRIu64 " direct %" PRIu64 "\n", viaRelay.received, direct.received);
  return audioAdded99;
}

// ---- 3. Sixteen sessions ---------------------------------------------------------------

void SessionsPhase(bool quick) {
  constexpr int kSessions = 16;
  Traffic t;
  t.audioEveryMs = 10;
  t.seconds = quick ? 1 : 5;
  std::printf("\n== 3. %d sessions at %.0f Mbit/s each (bursts of %d fps, audio every %.0f ms), %.0f s\n", kSessions,
              t.videoMbps, t.fps, t.audioEveryMs, t.seconds);
  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<uint16_t> ports;
  for (int i = 0; i < kSessions; i++) {
    streams.push_back(std::make_unique<Stream>());
    ports.push_back(Local(streams.back()->console).port);
  }
  // The relay's tasks may use every core here.
  cpu_set_t all;
  CPU_ZERO(&all);
  for (unsigned c = 0; c < std::thread::hardware_concurrency(); c++) CPU_SET(c, &all);
  (void)pthread_setaffinity_np(pthread_self(), sizeof(all), &all);
  const long rss0 = RssKiB();
  BenchRelay br(ports);
  const long rssRelay = RssKiB();
  for (auto& s : streams) {
    if (!br.Connect(*s, 0x7F)) {
      std::printf("could not open stream\n");
      return;
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> helperCpu{0};
  // Two receiver threads, eight phones each.
  std::vector<std::thread> rx;
  for (int g = 0; g < 2; g++) {
    rx.emplace_back([&, g] {
      int64_t c0 = ThreadCpuNs();
      std::vector<int> fds;
      std::vector<Stream*> mine;
      for (int i = g; i < kSessions; i += 2) {
        fds.push_back(streams[static_cast<size_t>(i)]->phone->fd());
        mine.push_back(streams[static_cast<size_t>(i)].get());
      }
      ReceiveLoop(fds, stop, [&](size_t k, std::span<uint8_t> d) {
        if (d.size() > 1 && d[1] == pr::kTypeMedia) mine[k]->received.fetch_add(1, std::memory_order_relaxed);
      });
      helperCpu += ThreadCpuNs() - c0;
    });
  }
  const int64_t p0 = ProcessCpuNs(), w0 = MonoNs(), main0 = ThreadCpuNs();
  std::vector<std::thread> tx;
  for (int i = 0; i < kSessions; i++) {
    tx.emplace_back([&, i] {
      int64_t c0 = ThreadCpuNs();
      Stream& s = *streams[static_cast<size_t>(i)];
      std::this_thread::sleep_for(std::chrono::microseconds(1000 * i));  // stagger the bursts
      SendBursts(s.console.fd(), s.relayStream, t, &s.sent);
      helperCpu += ThreadCpuNs() - c0;
    });
  }
  for (auto& th : tx) th.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const long rssStreaming = RssKiB();
  stop = true;
  for (auto& th : rx) th.join();
  const int64_t p1 = ProcessCpuNs(), w1 = MonoNs();
  const double relayCpu = static_cast<double>(p1 - p0 - helperCpu.load() - (ThreadCpuNs() - main0));
  uint64_t sent = 0, got = 0;
  int lossy = 0;
  for (auto& s : streams) {
    sent += s->sent.load();
    got += s->received.load();
    if (s->received.load() < s->sent.load()) lossy++;
  }
  const double wall = static_cast<double>(w1 - w0);
  std::printf("relay CPU: %.2f cores (%.2f us per forwarded packet), %" PRIu64 " packets in %.1f s\n", relayCpu / wall,
              relayCpu / 1e3 / static_cast<double>(std::max<uint64_t>(got, 1)), got, wall / 1e9);
  std::printf("resident memory: %.1f MiB before the relay, %.1f MiB relay idle, %.1f MiB streaming: %.2f MiB per streaming session (goal <= 8): %s\n",
              rss0 / 1024.0, rssRelay / 1024.0, rssStreaming / 1024.0, (rssStreaming - rssRelay) / 1024.0 / kSessions,
              (rssStreaming - rssRelay) / 1024.0 / kSessions <= 8 ? "met" : "NOT met");
  std::printf("loss: %" PRIu64 " of %" PRIu64 " packets (%.4f %%), %d of %d sessions lost any (goal: none): %s\n",
              sent - std::min(sent, got), sent, sent ? 100.0 * static_cast<double>(sent - std::min(sent, got)) / static_cast<double>(sent) : 0.0,
              lossy, kSessions, got >= sent ? "met" : "NOT met");
  for (auto& s : streams) s->phone->Bye();
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string only;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--log-per-second") {
      g_logPerSecond = true;
    } else if (a.rfind("--only=", 0) == 0) {
      only = a.substr(7);
    } else {
      std::fprintf(stderr, "usage: media_bench [--quick] [--log-per-second] [--only=forward|latency|sessions]\n");
      return 2;
    }
  }
  std::printf("media path bench (%s run, %u cores)\n", quick ? "quick" : "full", std::thread::hardware_concurrency());
  if (g_logPerSecond) {
    // Phases 1 and 2 without and with a log line per second, side by side.
    double cpu[2], ratio[2], audio[2];
    for (int withLog = 0; withLog < 2; withLog++) {
      g_logPerSecond = withLog != 0;
      std::printf("\n#### %s\n", withLog ? "with one event-log line per second" : "without event-log lines");
      cpu[withLog] = ForwardingPhase(quick);
      ratio[withLog] = g_lastCpuRatio;
      audio[withLog] = LatencyPhase(quick);
    }
    std::printf("\nevent log at one line per second: relay CPU per packet %.2f us (%.2f x floor) -> %.2f us (%.2f x floor); "
                "audio p99 added %.3f ms -> %.3f ms\n",
                cpu[0], ratio[0], cpu[1], ratio[1], audio[0], audio[1]);
    return 0;
  }
  if (only.empty() || only == "forward") ForwardingPhase(quick);
  if (only.empty() || only == "latency") LatencyPhase(quick);
  if (only.empty() || only == "sessions") SessionsPhase(quick);
  return 0;
}
