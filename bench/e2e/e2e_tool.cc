// ombrix-e2e: the processes of the end-to-end media benchmark (run.sh beside
// this file starts them in their network namespaces):
//
//   gen    the console's traffic: 60 fps bursts of 1200-byte video packets
//          plus one 160-byte audio packet every 10 ms, in the console
//          simulator's payload layout (counter + CLOCK_MONOTONIC stamp), to a
//          fixed address or to every peer that speaks first (the relay's
//          console socket). Samples the middle process's CPU ticks
//          (/proc/PID/stat) at the start and end of the stream and its
//          resident memory half way.
//   floor  the bare forwarding floor: receive, seal as a media datagram with
//          the protocol's seal function, send; one packet per syscall or
//          recvmmsg/sendmmsg batches.
//   recv   the phone: counts every simulator counter that arrived (after
//          NACK/parity repair for the relay) and the audio one-way latency
//          from the kernel's receive time stamp (SO_TIMESTAMPNS). Modes:
//          plain (the simulator's payload as is: direct path, tunnel),
//          sealed (the floor's media datagrams), core (a phone session with
//          ombrix-core through tools/phone's client and media receiver).
//
// Every loop ends after the seconds it was given. Results are one JSON
// object on stdout.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "console_sim/stream.h"
#include "network/addr.h"
#include "network/socket.h"
#include "phone/client.h"
#include "phone/commands.h"
#include "phone/media_receiver.h"
#include "protocol/seal.h"
#include "protocol/wire.h"

namespace ombrix::phone {
// Probe + hello with the pairing file and --to of the options (commands.cc).
base::Result<std::unique_ptr<PhoneClient>> ConnectForCommand(const CommonOptions& o);
}  // namespace ombrix::phone

namespace {

namespace cs = ombrix::consolesim;
namespace pr = ombrix::protocol;
namespace ph = ombrix::phone;

// Set by the signal handler and tested by the loops, so an interrupted run leaves its loop
// normally and can still print its result.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

// The due times in Gen, the deadlines of the loops and the stamps inside the packets all use this
// clock, so they can be compared directly.
uint64_t NowNs() { return cs::MonotonicNs(); }

// --key value arguments.
struct Args {
  std::map<std::string, std::string> kv;
  std::string Get(const std::string& k, const std::string& def = "") const {
    auto it = kv.find(k);
    return it == kv.end() ? def : it->second;
  }
  // Text that is not a number reads as 0, and most callers then clamp the value to their own
  // range.
  double Num(const std::string& k, double def) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : std::strtod(it->second.c_str(), nullptr);
  }
};

// A word after a key is its value unless it starts with two dashes: "--batch 32 --quiet" gives
// batch=32 and quiet=1, and a value such as -5 is accepted. Words that belong to no key are
// skipped, and a repeated key keeps its last value.
Args ParseArgs(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i < argc; i++) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0) continue;
    k = k.substr(2);
    if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
      a.kv[k] = argv[++i];
    } else {
      a.kv[k] = "1";
    }
  }
  return a;
}

// Splits at the last colon and takes numeric IPv4 only. Port 0 is allowed, which lets the kernel
// choose when binding, while 70000 gives no address.
std::optional<sockaddr_in> ParseV4(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto ip = ombrix::network::ParseIPv4(hostport.substr(0, colon));
  if (!ip) return std::nullopt;
  long port = std::strtol(hostport.c_str() + colon + 1, nullptr, 10);
  if (port < 0 || port > 65535) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The parsed bytes are already in address order, so they are copied without a swap; only the
  // port needs htons.
  std::memcpy(&sa.sin_addr, ip->data(), 4);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// The caller owns the returned socket. On failure the reason goes to stderr and the result is -1,
// so callers just return.
int BoundSocket(const std::string& bind) {
  auto sa = ParseV4(bind);
  if (!sa) {
    std::fprintf(stderr, "ombrix-e2e: bad address %s\n", bind.c_str());
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof(*sa)) != 0) {
    std::fprintf(stderr, "ombrix-e2e: bind %s: %s\n", bind.c_str(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

// The FORCE options go past the system-wide buffer limits but need CAP_NET_ADMIN. Without it the
// call fails, the result is ignored, and the buffer keeps its size. A size of 0 leaves that
// direction alone.
void SetBuffers(int fd, int rcv, int snd) {
  if (rcv > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof(rcv));
  if (snd > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &snd, sizeof(snd));
}

// utime + stime of a process in clock ticks; -1 when it cannot be read.
long long CpuTicks(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or a closing one, so the
  // fields are counted from the last parenthesis. In "12 (a b) S 1" the text two characters
  // further on starts at S, which is field 3. An unreadable file gives an empty string and ends
  // here.
  auto rp = s.rfind(')');
  if (rp == std::string::npos) return -1;
  std::istringstream in(s.substr(rp + 2));
  std::string field;
  // Fields after the command: state(3) ... utime(14) stime(15).
  long long utime = -1, stime = -1;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// On-CPU time of all threads of a process in nanoseconds (the first field
// of each /proc/PID/task/TID/schedstat): the same time as utime + stime,
// without the 10 ms tick granularity. -1 when it cannot be read.
long long CpuNs(long pid) {
  // The sum covers the threads present at the moment of reading, and a thread whose file cannot be
  // read adds nothing.
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  long long sum = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    long long ns = 0;
    if (f >> ns) sum += ns;
  }
  ::closedir(d);
  return sum;
}

// Returns the resident size in kB as the kernel prints it; atoll skips the blanks after the label.
// A process that is gone, or has no such line, gives -1.
long long RssKb(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// Sleeping to an absolute time keeps small delays from adding up, and a time already past returns
// at once. clock_nanosleep returns its error instead of setting errno, and an interrupted sleep
// resumes unless a stop was requested.
void SleepUntil(uint64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1'000'000'000ull), static_cast<long>(ns % 1'000'000'000ull)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !g_stop) {
  }
}

// ---------------------------------------------------------------- gen

struct Peer {
  int fd = -1;  // the socket it is served from (its console's address)
  sockaddr_in addr{};
  // Video and audio draw from this one counter, so a gap at the receiver shows a lost packet of
  // either kind.
  uint64_t counter = 0;  // last counter used
  uint32_t frame = 0;
  uint16_t audioSeq = 0;
  // Absolute times at which the next frame and the next audio packet are due.
  uint64_t nextFrame = 0, nextAudio = 0;
  uint64_t video = 0, audio = 0;
};

// Binds the sockets, finds the peers, then sends whatever is due next until the time is up. The
// CPU samples bracket the stream, and the summary is printed after a pause for draining.
int Gen(const Args& a) {
  // --bind IP:PORT[,IP:PORT...]: one socket per console address.
  std::vector<int> fds;
  {
    std::string list = a.Get("bind", "0.0.0.0:0");
    size_t from = 0;
    // "A:1,B:2" gives two sockets in that order, up to 64. Any address that cannot be bound ends
    // the run.
    while (from <= list.size() && fds.size() < 64) {
      size_t comma = list.find(',', from);
      std::string one = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      int fd = BoundSocket(one);
      if (fd < 0) return 1;
      SetBuffers(fd, 4 << 20, 8 << 20);
      fds.push_back(fd);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  const double seconds = std::clamp(a.Num("seconds", 3), 0.1, 60.0);
  const long cpuPid = static_cast<long>(a.Num("cpu-pid", 0));
  const size_t wantPeers = static_cast<size_t>(std::clamp(a.Num("peers", 1), 1.0, 64.0));
  // Rate: --pps total packets per second per peer (video + 100 audio), or --mbps of video.
  cs::StreamShape shape;
  shape.fps = 60;
  shape.packet_bytes = 1200;
  shape.audio_bytes = static_cast<size_t>(a.Num("audio-bytes", 160));
  shape.keyframe_every = 60;
  double mbps = a.Num("mbps", 0);
  // The rate includes 100 audio packets per second, so 1100 pps leaves 1000 video packets of 1200
  // bytes, or 9.6 Mbit/s. At 100 pps or less the video rate stays at the 0.1 minimum. When given,
  // --pps overrides --mbps.
  if (a.kv.count("pps")) mbps = std::max(0.1, (a.Num("pps", 0) - 100.0) * 1200 * 8 / 1e6);
  shape.bitrate_bps = static_cast<uint64_t>(mbps * 1e6);

  std::vector<Peer> peers;
  // With a fixed target there is one peer, served from the first bound socket.
  if (!a.Get("to").empty()) {
    auto to = ParseV4(a.Get("to"));
    if (!to) return 1;
    peers.push_back({});
    peers.back().fd = fds[0];
    peers.back().addr = *to;
  } else {
    // Wait for the peers to speak first (the relay forwards the phone's
    // uplink from its console socket).
    const uint64_t waitEnd = NowNs() + static_cast<uint64_t>(std::clamp(a.Num("wait", 10), 0.1, 60.0) * 1e9);
    // Once a first peer is known, waiting ends when no new one has appeared for this long, even if
    // fewer than --peers have spoken.
    const uint64_t settleNs = static_cast<uint64_t>(std::clamp(a.Num("settle", 1.5), 0.1, 10.0) * 1e9);
    uint64_t lastNew = 0;
    std::vector<uint8_t> buf(2048);
    while (peers.size() < wantPeers && NowNs() < waitEnd && !g_stop &&
           (peers.empty() || NowNs() - lastNew < settleNs)) {
      std::vector<pollfd> pf;
      for (int fd : fds) pf.push_back({fd, POLLIN, 0});
      // The short timeout lets the loop check its deadlines and the stop flag while nothing
      // arrives.
      if (::poll(pf.data(), pf.size(), 50) <= 0) continue;
      for (const pollfd& p : pf) {
        if (!(p.revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        // The contents do not matter; the datagram is read for its source address and to clear it
        // from the queue.
        if (::recvfrom(p.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl) < 0) continue;
        bool known = false;
        for (auto& pe : peers) {
          // A peer is the receiving socket together with the source address and port, so one
          // sender that speaks to two console addresses counts as two peers.
          known |= pe.fd == p.fd && pe.addr.sin_port == from.sin_port && pe.addr.sin_addr.s_addr == from.sin_addr.s_addr;
        }
        if (!known && peers.size() < wantPeers) {
          peers.push_back({});
          peers.back().fd = p.fd;
          peers.back().addr = from;
          lastNew = NowNs();
        }
      }
    }
    if (peers.empty()) {
      std::printf("{\"error\":\"no peer\"}\n");
      return 1;
    }
  }
  // Peers' frames are spread over one frame interval (consoles are not in step).
  const uint64_t frameNs = 1'000'000'000ull / 60, audioNs = 10'000'000ull;
  // Starting 2 ms ahead leaves time for the schedule and the first CPU samples before the first
  // packet is due.
  const uint64_t t0 = NowNs() + 2'000'000;
  for (size_t i = 0; i < peers.size(); i++) {
    // With 4 peers the first frames fall about 0, 4.2, 8.3 and 12.5 ms after t0. Audio is spread
    // over its 10 ms in the same way, plus 1 ms so that a peer's first audio packet does not
    // coincide with its first frame.
    peers[i].nextFrame = t0 + frameNs * i / peers.size();
    peers[i].nextAudio = t0 + audioNs * i / peers.size() + 1'000'000;
  }
  const uint64_t end = t0 + static_cast<uint64_t>(seconds * 1e9);
  // Taken before the first packet, so the difference covers the whole stream. Without --cpu-pid
  // the samples stay at -1 and the summary reports -1 too.
  const long long cpu0 = cpuPid ? CpuTicks(cpuPid) : -1;
  const long long ns0 = cpuPid ? CpuNs(cpuPid) : -1;
  long long rssMid = -1;
  bool rssTaken = false;
  std::vector<std::vector<uint8_t>> pkts;
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  uint64_t sendErrors = 0;
  // Sends the packets in pkts to one peer in groups of up to 64, so 150 packets go out as 64, 64
  // and 22. The kernel may take only part of a group; the next pass then starts at the first
  // packet not yet accepted.
  auto sendAll = [&](Peer& pe) {
    size_t off = 0;
    while (off < pkts.size()) {
      size_t n = std::min<size_t>(64, pkts.size() - off);
      msgs.assign(n, {});
      // Resized before any address is taken, since the message headers point into this vector.
      iovs.resize(n);
      for (size_t i = 0; i < n; i++) {
        iovs[i] = {pkts[off + i].data(), pkts[off + i].size()};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &pe.addr;
        msgs[i].msg_hdr.msg_namelen = sizeof(pe.addr);
      }
      int r = ::sendmmsg(pe.fd, msgs.data(), static_cast<unsigned>(n), 0);
      if (r <= 0) {
        // A full queue or an interruption is temporary: wait up to 5 ms for room and try the same
        // packets again. Each such wait counts as a send error, and after 100000 of them the rest
        // of the burst is dropped.
        if (errno == EAGAIN || errno == ENOBUFS || errno == EINTR) {
          pollfd p{pe.fd, POLLOUT, 0};
          ::poll(&p, 1, 5);
          sendErrors++;
          if (sendErrors > 100000) return;
          continue;
        }
        // Any other error drops the rest of the burst. Its counters are already used, so the
        // receiver sees those packets as missing.
        sendErrors++;
        return;
      }
      off += static_cast<size_t>(r);
    }
  };
  while (!g_stop) {
    // The next event (frame or audio packet) of any peer.
    Peer* next = &peers[0];
    // Picks the peer whose earliest due time comes first; on a tie the peer earlier in the list
    // stays chosen.
    for (auto& pe : peers) {
      if (std::min(pe.nextFrame, pe.nextAudio) < std::min(next->nextFrame, next->nextAudio)) next = &pe;
    }
    const bool isFrame = next->nextFrame <= next->nextAudio;
    const uint64_t at = isFrame ? next->nextFrame : next->nextAudio;
    // This is the earliest time of all peers, so once it reaches the end no peer has anything left
    // to send.
    if (at >= end) break;
    SleepUntil(at);
    // Taken once, at the first event in the second half of the stream, when the process is under
    // steady load.
    if (!rssTaken && cpuPid && at >= t0 + (end - t0) / 2) {
      rssMid = RssKb(cpuPid);
      rssTaken = true;
    }
    pkts.clear();
    if (isFrame) {
      // The stamp is read after the sleep, so a late wake-up of this process does not count as
      // latency of the path.
      cs::BuildFrame(shape, next->frame++, NowNs(), &next->counter, 0, &pkts);
      next->video += pkts.size();
      // Steps from the due time and not from the present, so one late frame does not shift the
      // later ones. After a stall the overdue events follow without sleeping until the schedule is
      // met again.
      next->nextFrame += frameNs;
    } else {
      pkts.push_back(cs::BuildAudio(shape, next->audioSeq++, NowNs(), &next->counter));
      next->audio++;
      next->nextAudio += audioNs;
    }
    sendAll(*next);
  }
  const uint64_t t1 = NowNs();
  // Let the middle process drain its queues before the second CPU sample.
  SleepUntil(t1 + static_cast<uint64_t>(a.Num("drain-ms", 300) * 1e6));
  const long long cpu1 = cpuPid ? CpuTicks(cpuPid) : -1;
  const long long ns1 = cpuPid ? CpuNs(cpuPid) : -1;
  uint64_t sent = 0;
  std::string perPeer;
  for (auto& pe : peers) {
    // The counters start at 0 and hold the last number used, so their sum is the number of packets
    // built.
    sent += pe.counter;
    perPeer += (perPeer.empty() ? "" : ",") + std::to_string(pe.counter);
  }
  // The packet rate is per peer, as with --pps: 6600 packets in 3 seconds to 2 peers print as
  // 1100. The tick length is printed beside the ticks so that a reader can turn them into seconds.
  std::printf(
      "{\"sent\":%" PRIu64 ",\"peers\":%zu,\"perPeer\":[%s],\"seconds\":%.4f,\"pps\":%.1f,\"mbps\":%.3f,"
      "\"cpuTicks\":%lld,\"cpuNs\":%lld,\"clkTck\":%ld,\"rssMidKb\":%lld,\"sendErrors\":%" PRIu64 "}\n",
      sent, peers.size(), perPeer.c_str(), (t1 - t0) / 1e9, sent / ((t1 - t0) / 1e9) / peers.size(), mbps,
      (cpu0 >= 0 && cpu1 >= 0) ? cpu1 - cpu0 : -1, (ns0 >= 0 && ns1 >= 0) ? ns1 - ns0 : -1, sysconf(_SC_CLK_TCK), rssMid, sendErrors);
  return 0;
}

// ---------------------------------------------------------------- floor

const pr::AEAD& FloorKey() {
  // Sender and receiver of the floor run take the same fixed key from here, so they need no
  // handshake. It is built on first use and then shared.
  static const pr::AEAD k(std::array<uint8_t, 32>{9, 1, 9});
  return k;
}

// Each datagram goes through receive, seal and send with nothing in between, either one at a time
// or in batches. It runs until its time is up or it is stopped, then prints how many datagrams the
// kernel accepted for sending.
int Floor(const Args& a) {
  int in = BoundSocket(a.Get("bind"));
  auto to = ParseV4(a.Get("to"));
  if (in < 0 || !to) return 1;
  int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The same socket buffers the relay asks for.
  ombrix::network::SetReceiveBuffer(in);
  ombrix::network::SetSendBuffer(out);
  const size_t batch = static_cast<size_t>(std::clamp(a.Num("batch", 1), 1.0, 64.0));
  const uint64_t end = NowNs() + static_cast<uint64_t>(std::clamp(a.Num("seconds", 60), 1.0, 3600.0) * 1e9);
  // A receive gives up after 100 ms, so the loop notices its deadline even when no traffic comes.
  timeval tv{0, 100000};
  ::setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // The nonce counter must not repeat under one key, so it advances on every seal, even one that
  // fails. The 16-bit media sequence simply wraps from 65535 to 0.
  uint64_t ctr = pr::kFirstServerNonce, forwarded = 0;
  uint16_t seq = 0;
  // The output buffers are 64 bytes larger than the input ones, since sealing makes a datagram
  // longer.
  std::vector<std::vector<uint8_t>> bufs(batch, std::vector<uint8_t>(2048)), sealed(batch, std::vector<uint8_t>(2048 + 64));
  std::vector<mmsghdr> rmsgs(batch), smsgs(batch);
  std::vector<iovec> riov(batch), siov(batch);
  while (!g_stop && NowNs() < end) {
    // This path costs one system call to receive and one to send for each packet, which the
    // batched path below is compared with.
    if (batch == 1) {
      ssize_t n = ::recv(in, bufs[0].data(), bufs[0].size(), 0);
      if (n <= 0) continue;
      auto s = pr::SealMediaInto(sealed[0], 1, ctr++, seq++, 0, std::span<const uint8_t>(bufs[0].data(), n), &FloorKey());
      if (s.ok() && ::sendto(out, sealed[0].data(), *s, 0, reinterpret_cast<const sockaddr*>(&*to), sizeof(*to)) > 0) forwarded++;
      continue;
    }
    // recvmmsg writes its results into these headers, so they are filled in again before each
    // call.
    for (size_t i = 0; i < batch; i++) {
      riov[i] = {bufs[i].data(), bufs[i].size()};
      rmsgs[i] = {};
      rmsgs[i].msg_hdr.msg_iov = &riov[i];
      rmsgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Blocks for the first datagram only and then takes what is already queued, so a batch of 32
    // may return with 3 and no packet waits for the batch to fill.
    int n = ::recvmmsg(in, rmsgs.data(), static_cast<unsigned>(batch), MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    int m = 0;
    for (int i = 0; i < n; i++) {
      auto s = pr::SealMediaInto(sealed[m], 1, ctr++, seq++, 0, std::span<const uint8_t>(bufs[i].data(), rmsgs[i].msg_len),
                                 &FloorKey());
      // A datagram that fails to seal is skipped without advancing m, which keeps the send array
      // free of gaps.
      if (!s.ok()) continue;
      siov[m] = {sealed[m].data(), *s};
      smsgs[m] = {};
      smsgs[m].msg_hdr.msg_iov = &siov[m];
      smsgs[m].msg_hdr.msg_iovlen = 1;
      // msg_name is not a const pointer, but sending only reads the address.
      smsgs[m].msg_hdr.msg_name = const_cast<sockaddr_in*>(&*to);
      smsgs[m].msg_hdr.msg_namelen = sizeof(*to);
      m++;
    }
    int off = 0;
    while (off < m) {
      int r = ::sendmmsg(out, smsgs.data() + off, static_cast<unsigned>(m - off), 0);
      // An error drops the rest of this batch, and only accepted packets are added to the total.
      if (r <= 0) break;
      off += r;
    }
    forwarded += static_cast<uint64_t>(off);
  }
  std::printf("{\"forwarded\":%" PRIu64 "}\n", forwarded);
  return 0;
}

// ---------------------------------------------------------------- recv

struct Tally {
  // One byte per counter, with index 0 unused.
  std::vector<uint8_t> seen;  // by simulator counter
  // The gap between maxCounter and distinct shows the loss below the highest packet seen: 998
  // distinct with a maximum of 1000 means two are missing.
  uint64_t distinct = 0, maxCounter = 0, dup = 0, video = 0, audio = 0;
  std::vector<double> audioLatMs;
  void Mark(uint64_t counter) {
    // The upper bound of 67108864 keeps a damaged counter from growing the table without limit.
    if (counter == 0 || counter > (64u << 20)) return;
    // At least doubles the table, so a rising counter does not cause a resize per packet: size
    // 1000 and counter 1500 give 2000.
    if (counter >= seen.size()) seen.resize(std::max<size_t>(counter + 1, seen.size() * 2), 0);
    if (seen[counter]) {
      dup++;
      return;
    }
    seen[counter] = 1;
    distinct++;
    maxCounter = std::max(maxCounter, counter);
  }
  // A payload as the simulator built it; kernelNs 0 = no time stamp.
  void OnPayload(std::span<const uint8_t> p, uint64_t kernelNs) {
    auto info = cs::DecodeSimPacket(p);
    if (!info) return;
    // Must be read before Mark, which sets the entry. A repeated packet raises dup there but adds
    // nothing to the video, audio or latency figures.
    bool fresh = info->counter < seen.size() ? !seen[info->counter] : true;
    Mark(info->counter);
    if (!fresh) return;
    if (info->video) {
      video++;
    } else {
      audio++;
      // A missing stamp is 0 and fails this test, as does one before the send time, where the
      // unsigned subtraction would wrap.
      if (kernelNs > info->mono_ns) audioLatMs.push_back((kernelNs - info->mono_ns) / 1e6);
    }
  }
};

// Takes a copy because it sorts, which leaves the caller's samples in arrival order. With 200
// samples the 0.5 quantile is index 100; the clamp covers q = 1, and an empty list gives -1.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

// The extra text goes in just before the closing brace, so it must be empty or begin with a comma.
void PrintTally(const Tally& t, const std::string& extra) {
  std::printf("{\"distinct\":%" PRIu64 ",\"maxCounter\":%" PRIu64 ",\"duplicates\":%" PRIu64 ",\"video\":%" PRIu64
              ",\"audio\":%" PRIu64 ",\"audioP50Ms\":%.4f,\"audioP99Ms\":%.4f,\"audioSamples\":%zu%s}\n",
              t.distinct, t.maxCounter, t.dup, t.video, t.audio, Quantile(t.audioLatMs, 0.5), Quantile(t.audioLatMs, 0.99),
              t.audioLatMs.size(), extra.c_str());
}

// Walks the control messages of a received datagram and returns the kernel's time stamp in
// nanoseconds, or 0 if it carries none. The value is copied out because the control data need not
// be aligned for a timespec.
uint64_t CmsgNs(msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
      return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
    }
  }
  return 0;
}

// The kernel stamps SO_TIMESTAMPNS with CLOCK_REALTIME; the simulator's
// stamp is CLOCK_MONOTONIC. The offset between the two, read once.
int64_t RealToMonoNs() {
  timespec r, m;
  clock_gettime(CLOCK_REALTIME, &r);
  clock_gettime(CLOCK_MONOTONIC, &m);
  // If the wall clock reads 1000.5 s and the monotonic clock 200.2 s, the result is -800.3 s, and
  // adding it to a kernel stamp gives monotonic time. This holds as long as the wall clock is not
  // stepped during the run.
  return (int64_t{m.tv_sec} - r.tv_sec) * 1'000'000'000 + (m.tv_nsec - r.tv_nsec);
}

// Serves the plain and the sealed mode, which differ only in how the simulator's payload is taken
// out of the datagram. It starts before the stream does and ends on its time limit, a stop signal
// or a quiet spell.
int RecvDatagrams(const Args& a, bool sealed) {
  int fd = BoundSocket(a.Get("bind"));
  if (fd < 0) return 1;
  // Room for 16 MiB, so that a burst is not dropped at the receiver and taken for loss on the
  // path.
  SetBuffers(fd, 16 << 20, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));
  const int64_t r2m = RealToMonoNs();
  const uint64_t end = NowNs() + static_cast<uint64_t>(std::clamp(a.Num("seconds", 5), 0.5, 120.0) * 1e9);
  constexpr size_t kBatch = 64;
  std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(2048));
  std::vector<std::array<char, 128>> ctl(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<uint8_t> plain(2048);
  Tally t;
  uint64_t bad = 0, lastRx = 0;
  // Ends --idle-ms after the last datagram once the stream has begun.
  const uint64_t idleNs = static_cast<uint64_t>(std::clamp(a.Num("idle-ms", 500), 50.0, 10000.0) * 1e6);
  while (!g_stop && NowNs() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) {
      // lastRx stays 0 until the first datagram, so the idle limit cannot end the run before the
      // stream begins.
      if (lastRx && NowNs() - lastRx > idleNs) break;
      continue;
    }
    lastRx = NowNs();
    for (size_t i = 0; i < kBatch; i++) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      // The kernel overwrites the control length with what it used, so it is restored before each
      // call; a leftover smaller value could cut off the next time stamp.
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctl[i].data();
      msgs[i].msg_hdr.msg_controllen = ctl[i].size();
    }
    int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; i++) {
      uint64_t ns = CmsgNs(msgs[i].msg_hdr);
      // Added as signed numbers because the offset is normally negative. A missing stamp stays 0
      // so that it is not mistaken for a time.
      uint64_t mono = ns ? static_cast<uint64_t>(static_cast<int64_t>(ns) + r2m) : 0;
      std::span<const uint8_t> d(bufs[i].data(), msgs[i].msg_len);
      if (!sealed) {
        t.OnPayload(d, mono);
        continue;
      }
      auto o = pr::OpenWithAEADInto(d, &FloorKey(), plain);
      // Datagrams that do not open with the floor's key, or that are not media, are reported as
      // rejected and do not reach the tally.
      if (!o || o->type != pr::kTypeMedia) {
        bad++;
        continue;
      }
      auto m = pr::DecodeMedia(o->plaintext);
      if (m) t.OnPayload(m->payload, mono);
    }
  }
  PrintTally(t, ",\"rejected\":" + std::to_string(bad));
  return 0;
}

// A phone session with the relay: open the console stream, answer with
// NACKs, link reports and pings like ombrix-phone stream, and count the
// simulator counters of everything delivered after repair.
int RecvCore(const Args& a) {
  // Uses the same connection routine as the phone commands, so the options are filled in here as
  // if they had come from a command line.
  ph::CommonOptions o;
  o.pairing = a.Get("pairing");
  o.values["to"] = a.Get("to");
  o.values["timeout"] = "2000";
  auto cr = ph::ConnectForCommand(o);
  if (!cr.ok()) {
    std::printf("{\"error\":\"connect: %s\"}\n", cr.error_text().c_str());
    return 1;
  }
  // The client belongs to cr, so cr must live as long as this reference and the callbacks set on
  // it.
  ph::PhoneClient& c = **cr;
  int rb = 16 << 20;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &rb, sizeof(rb));
  int one = 1;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));
  const int64_t r2m = RealToMonoNs();

  ombrix::base::OrderedJson req;
  req["targetIP"] = a.Get("console-ip");
  // Converted to an integer so that the port is not written to the JSON as a floating-point
  // number.
  req["udpPort"] = static_cast<long>(a.Num("console-port", 9296));
  std::string body = ombrix::base::DumpJson(req);
  auto resp = c.Request(pr::kChannelControl, pr::kCtrlOpenStreamRequest,
                        {reinterpret_cast<const uint8_t*>(body.data()), body.size()}, pr::kCtrlOpenStreamResponse,
                        std::chrono::milliseconds(3000));
  if (!resp.ok()) {
    std::printf("{\"error\":\"open: %s\"}\n", resp.error_text().c_str());
    return 1;
  }
  std::string text(resp->Body.begin(), resp->Body.end());
  if (text.find("\"ok\":true") == std::string::npos) {
    std::printf("{\"error\":\"open refused\",\"answer\":%s}\n", text.c_str());
    return 1;
  }

  ph::MediaReceiver rx;
  Tally t;
  // The receive loop sets this just before Poll and the datagram callback reads it, so the stamp
  // reaches the callback without passing through the client.
  uint64_t curMono = 0;  // kernel time of the datagram being handled; 0 = unknown
  // Runs for packets the receiver releases, including repaired ones, so the tally's counters show
  // what is left after repair. Latency is taken in the datagram callback instead, before any wait
  // for reordering.
  rx.onDeliver = [&](const ph::DeliveredPacket& d) {
    if (d.payload.empty()) return;
    auto info = cs::DecodeSimPacket(d.payload);
    if (!info) return;
    t.Mark(info->counter);
  };
  // Kept apart from the tally's table, because arrival and delivery are separate events and each
  // has to recognise its own repeats.
  std::vector<uint8_t> latSeen;
  ombrix::base::MonoTime lastMedia{};
  c.onSessionDatagram = [&](const ph::SessionDatagram& d) {
    // Parity counts as stream activity, but other session traffic does not, so pings cannot keep
    // an ended stream from reaching the idle limit.
    if (d.type == pr::kTypeMedia || d.type == pr::kTypeRSParity || d.type == pr::kTypeXORParity) lastMedia = d.at;
    if (d.type == pr::kTypeMedia) {
      auto m = pr::DecodeMedia(d.plaintext);
      if (!m) return;
      auto info = cs::DecodeSimPacket(m->payload);
      if (info && !info->video && curMono > info->mono_ns) {
        if (info->counter >= latSeen.size()) latSeen.resize(std::max<size_t>(info->counter + 1, latSeen.size() * 2), 0);
        // Only the first stamped arrival of an audio packet gives a latency sample.
        if (!latSeen[info->counter]) {
          latSeen[info->counter] = 1;
          t.audioLatMs.push_back((curMono - info->mono_ns) / 1e6);
          t.audio++;
        }
      }
      rx.OnMedia(m->seq, m->flags, m->payload, d.at);
    } else if (d.type == pr::kTypeXORParity) {
      rx.OnXORParity(d.plaintext, d.at);
    } else if (d.type == pr::kTypeRSParity) {
      rx.OnRSParity(d.plaintext, d.at);
    }
  };
  // Uplink: the console starts streaming after it hears from the phone.
  for (int i = 0; i < 3; i++) {
    std::string up = "ombrix-e2e uplink " + std::to_string(i);
    auto plain = pr::EncodeMedia(static_cast<uint16_t>(i), 0, {reinterpret_cast<const uint8_t*>(up.data()), up.size()});
    (void)c.Send(pr::kTypeMedia, plain);
  }
  const auto start = ombrix::base::MonoClock::now();
  const auto limit = std::chrono::duration<double>(std::clamp(a.Num("seconds", 5), 0.5, 120.0));
  auto nextReport = start + std::chrono::milliseconds(100);
  // Due at once, so the first pass already measures a round trip before the first link report goes
  // out.
  auto nextPing = start;
  uint16_t rttMs = 0;
  std::array<char, 128> ctl{};
  uint8_t peekByte = 0;
  // Ends --idle-ms after the last media datagram once the stream has begun.
  const auto idle = std::chrono::duration<double>(std::clamp(a.Num("idle-ms", 600), 50.0, 10000.0) / 1000);
  while (!g_stop && ombrix::base::MonoClock::now() - start < limit) {
    // lastMedia keeps its default value until media arrives, so the idle limit applies only after
    // that.
    if (lastMedia != ombrix::base::MonoTime{} && ombrix::base::MonoClock::now() - lastMedia > idle) break;
    pollfd p{c.fd(), POLLIN, 0};
    // Waiting at most 2 ms keeps the repair timers below running even when nothing arrives.
    if (::poll(&p, 1, 2) > 0) {
      // Peek for the kernel's receive time of the datagram Poll reads next.
      iovec iov{&peekByte, 1};
      msghdr h{};
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = ctl.data();
      h.msg_controllen = ctl.size();
      // Cleared first, so that a failed peek leaves the time unknown and not that of an earlier
      // datagram.
      curMono = 0;
      if (::recvmsg(c.fd(), &h, MSG_PEEK | MSG_DONTWAIT) >= 0) {
        uint64_t ns = CmsgNs(h);
        if (ns) curMono = static_cast<uint64_t>(static_cast<int64_t>(ns) + r2m);
      }
      c.Poll(std::chrono::milliseconds(0));
      // Cleared again because datagrams handled outside this branch were not peeked; they still
      // count but give no latency sample.
      curMono = 0;
    } else {
      c.Poll(std::chrono::milliseconds(0));
    }
    auto now = ombrix::base::MonoClock::now();
    rx.Advance(now);
    // Asked for after Advance and with the same time, so the requests reflect the receiver's
    // updated state.
    auto nacks = rx.DueNacks(now);
    if (!nacks.empty()) (void)c.Send(pr::kTypeNack, pr::EncodeNack(nacks));
    if (now >= nextReport) {
      (void)c.Send(pr::kTypeLinkReport, pr::EncodeLinkReport(rx.TakeLinkReport(now, rttMs)));
      nextReport = now + std::chrono::milliseconds(100);
    }
    if (now >= nextPing) {
      auto r = c.Ping(std::chrono::milliseconds(200));
      // A failed ping keeps the previous value, which the link reports go on using.
      if (r.ok()) rttMs = static_cast<uint16_t>(std::chrono::duration_cast<std::chrono::milliseconds>(r->rtt).count());
      // The clock is read again because the ping may have taken up to 200 ms, so the pause is
      // counted from its end.
      nextPing = ombrix::base::MonoClock::now() + std::chrono::milliseconds(500);
    }
  }
  // Holes still open at the end count as lost; what is held behind them is delivered.
  rx.Advance(ombrix::base::MonoClock::now() + std::chrono::seconds(2));
  const auto& k = rx.counters();
  std::string extra = ",\"relayLost\":" + std::to_string(k.lost) + ",\"retransmits\":" + std::to_string(k.retransmits) +
                      ",\"recoveredRS\":" + std::to_string(k.recoveredRS) + ",\"recoveredXOR\":" +
                      std::to_string(k.recoveredXOR) + ",\"parityRS\":" + std::to_string(k.parityRS) +
                      ",\"parityXOR\":" + std::to_string(k.parityXOR);
  // Delivered packets are not sorted by kind, so video is what remains: 1000 distinct with 100
  // audio give 900. Audio is counted on arrival and may exceed the delivered total, and then the
  // result is 0 instead of a wrapped number.
  t.video = t.distinct >= t.audio ? t.distinct - t.audio : 0;
  PrintTally(t, extra);
  // The result is written out before the stop request, which may wait up to 500 ms for its answer.
  std::fflush(stdout);
  (void)c.Request(pr::kChannelControl, pr::kCtrlStopRequest, {}, pr::kCtrlStopAck, std::chrono::milliseconds(500));
  c.Bye();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGINT, OnSignal);
  ::signal(SIGTERM, OnSignal);
  // Line buffering makes each result line appear at once even when stdout is a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string cmd = argc > 1 ? argv[1] : "";
  Args a = ParseArgs(argc, argv, 2);
  if (cmd == "gen") return Gen(a);
  if (cmd == "floor") return Floor(a);
  // An unknown mode falls through to the usage text and exit code 2, which sets a wrong command
  // line apart from the 1 of a failed run.
  if (cmd == "recv") {
    std::string mode = a.Get("mode", "plain");
    if (mode == "plain") return RecvDatagrams(a, false);
    if (mode == "sealed") return RecvDatagrams(a, true);
    if (mode == "core") return RecvCore(a);
  }
  std::fprintf(stderr,
               "usage: ombrix-e2e gen --bind IP:PORT [--to IP:PORT | --peers N --wait S] (--mbps X | --pps X) --seconds S "
               "[--cpu-pid PID]\n"
               "       ombrix-e2e floor --bind IP:PORT --to IP:PORT --batch 1|32 --seconds S\n"
               "       ombrix-e2e recv --mode plain|sealed --bind IP:PORT --seconds S\n"
               "       ombrix-e2e recv --mode core --pairing config.json --to IP:PORT --console-ip IP --seconds S\n");
  return 2;
}
