/*
 * Plays the consoles and the media stream over a set of UDP sockets, driven by one poll loop. Open
 * must succeed before Run: it opens the log and binds the sockets that Run polls. Each pass of Run
 * calls RunTimers, which sends what is due and returns the next deadline, then waits and reads.
 * OnDatagram logs what arrives and passes it to OnDiscovery, which queues replies and wake-ups, or
 * to OnStream, which registers peers for StreamTick to serve. The queues, peers and console states
 * have no locks, so all of this belongs on one thread.
 */
#include "console_sim/sim.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "console_sim/stream.h"
#include "discovery/wake.h"

namespace ombrix::consolesim {
namespace {

// Nanoseconds in a millisecond; times in this code are monotonic nanoseconds.
constexpr uint64_t kMs = 1'000'000;

std::string Hex(const uint8_t* p, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}

const char* KindName(int k) {
  // Indexed by the numeric value of SockKind, so the order must match the enum and a new kind
  // needs its name here.
  static const char* names[] = {"ps5", "ps4", "reply-from", "wol", "stream", "spoof", "reply-port"};
  return names[k];
}

}  // namespace

Simulator::Simulator(SimOptions opts) : opts_(std::move(opts)) {
  // status_ runs parallel to opts_.consoles and holds the live status; a wake changes it and
  // leaves the configured one alone.
  for (const auto& c : opts_.consoles) status_.push_back(c.status);
}

Simulator::~Simulator() {
  for (auto& s : socks_) {
    if (s.fd >= 0) ::close(s.fd);
  }
  // Closes only a file that Open opened itself, not stdout.
  if (log_ && own_log_) std::fclose(log_);
}

// Opens one nonblocking IPv4 socket, adds it to socks_ and logs it. From then on the destructor
// closes the descriptor; on a failed bind it is closed here. Console is an index into
// opts_.consoles, or -1 for a socket that belongs to none.
base::Status Simulator::Bind(const std::string& ip, uint16_t port, SockKind kind, int console) {
  auto addr = network::IPAddr::Parse(ip);
  if (!addr) return base::Err("bad address " + ip);
  network::UDPEndpoint ep(*addr, port);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Err(std::string("socket: ") + std::strerror(errno));
  // Without SO_BROADCAST the kernel refuses sends to a broadcast address.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
  // The destination address of each datagram goes into the log (tells a
  // broadcast from a unicast on the wildcard Wake-on-LAN sockets).
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
  // Asks for 4 MiB each way to ride out bursts. The kernel may grant less, and that is not treated
  // as an error.
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  sockaddr_storage ss{};
  socklen_t len = ep.ToSockaddr(&ss, AF_INET);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Err("bind " + ep.ToString() + ": " + std::strerror(err));
  }
  if (port == 0) {  // the port the system picked
    sockaddr_storage got{};
    socklen_t gl = sizeof(got);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl) == 0) {
      // Keeps the real port in ep, so that the log and the recorded local address do not show 0.
      if (auto e = network::UDPEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&got), gl)) ep = *e;
    }
  }
  if (kind == SockKind::kStream || kind == SockKind::kSpoof) {
    // ICMP errors for what this socket sends are queued for it, naming the
    // destination: that is how a peer that has gone is noticed.
    ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof(one));
  }
  socks_.push_back({fd, kind, console, ep});
  base::OrderedJson j;
  j["ev"] = "listen";
  j["sock"] = KindName(static_cast<int>(kind));
  j["local"] = ep.ToString();
  if (console >= 0) j["console"] = opts_.consoles[console].ip;
  Log(std::move(j));
  return base::OkStatus();
}

// Returns at the first failure; sockets bound up to then stay in socks_ for the destructor to
// close. The log comes first because Bind already writes to it.
base::Status Simulator::Open() {
  if (opts_.log_path.empty() || opts_.log_path == "-") {
    log_ = stdout;
  } else {
    log_ = std::fopen(opts_.log_path.c_str(), "a");
    if (!log_) return base::Err("open " + opts_.log_path + ": " + std::strerror(errno));
    own_log_ = true;
  }
  // Line buffering lets a reader follow the events as they happen, even in a file or pipe. It has
  // to be set before the first write.
  std::setvbuf(log_, nullptr, _IOLBF, 0);
  for (size_t i = 0; i < opts_.consoles.size(); i++) {
    const auto& c = opts_.consoles[i];
    int ci = static_cast<int>(i);
    for (auto [port, kind] : {std::pair{opts_.ps5_port, SockKind::kPS5},
                              std::pair{opts_.ps4_port, SockKind::kPS4}}) {
      if (auto st = Bind(c.ip, port, kind, ci); !st.ok()) return st;
      if (!c.reply_from.empty()) {
        // One socket per discovery port, so a reply from the other address still comes from the
        // port that was asked.
        if (auto st = Bind(c.reply_from, port, SockKind::kReplyFrom, ci); !st.ok()) return st;
      }
    }
    if (c.reply_port) {
      // A single socket answers for both discovery ports.
      if (auto st = Bind(c.ip, *c.reply_port, SockKind::kReplyPort, ci); !st.ok()) return st;
    }
  }
  for (uint16_t p : opts_.wol_ports) {
    if (auto st = Bind("0.0.0.0", p, SockKind::kWOL, -1); !st.ok()) return st;
  }
  if (!opts_.stream_bind.empty()) {
    // Used without a check because ParseSimOptions stored this text from an endpoint it had
    // parsed.
    auto ep = network::UDPEndpoint::Parse(opts_.stream_bind);
    if (auto st = Bind(ep->ip.ToString(), ep->port, SockKind::kStream, -1); !st.ok()) return st;
    // Bind appends on success, so the last entry is the socket just opened.
    stream_fd_ = socks_.back().fd;
    if (opts_.stream_mode == StreamMode::kSpoof) {
      // Same port as the stream, so the copies differ from the originals only in their source
      // address.
      if (auto st = Bind(opts_.spoof_from, ep->port, SockKind::kSpoof, -1); !st.ok()) return st;
      spoof_fd_ = socks_.back().fd;
    }
  }
  base::OrderedJson j;
  // Logged after the last bind, so whoever waits for this line can send at once.
  j["ev"] = "ready";
  j["consoles"] = opts_.consoles.size();
  j["t_ns"] = MonotonicNs();
  Log(std::move(j));
  return base::OkStatus();
}

void Simulator::Log(base::OrderedJson j) {
  std::string line = base::DumpJson(j);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), log_);
}

// Returns -1 when no socket matches; RunTimers then logs the reply as not sent.
int Simulator::FdFor(SockKind kind, int console, uint16_t port) const {
  for (const auto& s : socks_) {
    if (s.kind == kind && s.console == console && s.local.port == port) return s.fd;
  }
  return -1;
}

// Logs before acting, so the rx line precedes any wake or peer line it causes. Datagrams on the
// Wake-on-LAN, reply-from, reply-port and spoof sockets are logged and nothing more.
void Simulator::OnDatagram(const Sock& s, const uint8_t* data, size_t n,
                           const network::UDPEndpoint& from, const std::string& dst,
                           uint64_t now) {
  base::OrderedJson j;
  j["ev"] = "rx";
  j["t_ns"] = now;
  // The monotonic t_ns serves for intervals; this wall-clock time lets the log be matched with
  // others.
  j["unix"] = base::SystemClock::Instance().UnixNow();
  j["sock"] = KindName(static_cast<int>(s.kind));
  j["local"] = s.local.ToString();
  j["from"] = from.ToString();
  if (!dst.empty()) j["dst"] = dst;
  j["len"] = n;
  std::string_view text(reinterpret_cast<const char*>(data), n);
  if (s.kind == SockKind::kPS5 || s.kind == SockKind::kPS4 || s.kind == SockKind::kReplyFrom) {
    // A WAKEUP without a readable credential is still labelled as one, in line with OnDiscovery,
    // which logs it as not accepted.
    j["kind"] = IsSearchRequest(text)                   ? "SRCH"
                : ParseWakeupCredential(text).has_value() ? "WAKEUP"
                : text.rfind("WAKEUP", 0) == 0          ? "WAKEUP"
                                                         : "other";
  }
  if (s.kind == SockKind::kWOL) {
    // The size is compared first, so the bytes below are read only from a datagram long enough to
    // hold them.
    bool magic = n == discovery::kWOLPacketBytes &&
                 std::all_of(data, data + 6, [](uint8_t b) { return b == 0xFF; });
    // A magic packet is six 0xFF bytes and then the MAC 16 times. Repeats 1 to 15 are compared
    // with the first at offset 6; the last one covers bytes 96 to 101.
    for (size_t r = 1; magic && r < 16; r++) magic = std::memcmp(data + 6, data + 6 + 6 * r, 6) == 0;
    if (magic) {
      discovery::MAC mac;
      std::copy(data + 6, data + 12, mac.begin());
      j["mac"] = discovery::FormatMAC(mac);
    }
  }
  if (n <= 512) {
    j["hex"] = Hex(data, n);
  } else {
    // This branch has at least 513 bytes, so 64 can be read.
    j["head"] = Hex(data, 64);
  }
  Log(std::move(j));

  switch (s.kind) {
    case SockKind::kPS5:
    case SockKind::kPS4:
      OnDiscovery(s, text, from, now);
      break;
    case SockKind::kStream:
      OnStream(s, data, n, from, now);
      break;
    default:
      break;
  }
}

void Simulator::OnDiscovery(const Sock& s, std::string_view d, const network::UDPEndpoint& from,
                            uint64_t now) {
  const ConsoleSpec& c = opts_.consoles[s.console];
  if (IsSearchRequest(d)) {
    // Silence applies to searches only; a WAKEUP is still handled below.
    if (c.silent) return;
    int fd = s.fd;
    // reply-from wins if both it and reply-port are set.
    if (!c.reply_from.empty()) {
      fd = FdFor(SockKind::kReplyFrom, s.console, s.local.port);
    } else if (c.reply_port) {
      // Looks up by console and not through FdFor, since a randomly chosen port is not known from
      // the options.
      for (const auto& o : socks_) {
        if (o.kind == SockKind::kReplyPort && o.console == s.console) fd = o.fd;
      }
    }
    // Queued even with no delay; the next RunTimers pass sends it. Text and status are fixed now,
    // so a wake that completes during the delay does not alter this reply.
    pending_.push_back({now + static_cast<uint64_t>(c.delay.count()) * kMs, fd,
                        BuildDiscoveryReply(c, status_[s.console]), from, s.console,
                        status_[s.console]});
    return;
  }
  // A looser test than the parser's, so that malformed requests are logged as refused instead of
  // vanishing.
  if (d.rfind("WAKEUP", 0) == 0) {
    auto cred = ParseWakeupCredential(d);
    // With no credential configured, any readable number is accepted.
    bool accepted = cred.has_value() && (!c.credential || *c.credential == *cred);
    base::OrderedJson j;
    j["ev"] = "wake";
    j["t_ns"] = now;
    j["console"] = c.ip;
    j["credential"] = cred ? std::to_string(*cred) : "";
    j["accepted"] = accepted;
    Log(std::move(j));
    // A repeat does not move the deadline: with wake-after 2000, requests at 0 and 1500 ms make
    // the console ready at 2000. Any status other than 200 can be woken, not just 620.
    if (accepted && status_[s.console] != 200 && !wake_due_.contains(s.console)) {
      wake_due_[s.console] = now + static_cast<uint64_t>(c.wake_after.count()) * kMs;
    }
  }
}

void Simulator::OnStream(const Sock& s, const uint8_t* data, size_t n,
                         const network::UDPEndpoint& from, uint64_t now) {
  // Silence and echo return before the peer list, so no media is sent in those modes.
  switch (opts_.stream_mode) {
    case StreamMode::kSilence:
      return;
    case StreamMode::kEcho: {
      sockaddr_storage ss{};
      socklen_t len = from.ToSockaddr(&ss, AF_INET);
      if (::sendto(s.fd, data, n, 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
        send_errors_++;
      } else {
        sent_packets_++;
        sent_bytes_ += n;
      }
      return;
    }
    default:
      break;
  }
  for (auto& p : peers_) {
    if (p.ep == from) {
      // Uplink keeps a peer from going idle. One whose stream time ran out stays listed too, so
      // further datagrams do not restart its stream.
      p.last_rx_ns = now;
      return;
    }
  }
  // Beyond the limit a newcomer gets no stream and leaves only its rx line.
  if (peers_.size() >= opts_.max_peers) return;
  Peer p;
  p.ep = from;
  // All deadlines start at now, so the first frame and audio packet leave on the next RunTimers
  // pass.
  p.start_ns = p.next_frame_ns = p.next_audio_ns = p.last_rx_ns = now;
  peers_.push_back(p);
  base::OrderedJson j;
  j["ev"] = "peer";
  j["t_ns"] = now;
  j["peer"] = from.ToString();
  Log(std::move(j));
}

// Sends the same bytes from the stream socket and, when there is one, the spoof socket. Each
// datagram is counted separately, so spoof mode doubles the totals; a failed send is counted and
// not retried.
void Simulator::SendStream(const Peer& p, const std::vector<uint8_t>& pkt) {
  sockaddr_storage ss{};
  socklen_t len = p.ep.ToSockaddr(&ss, AF_INET);
  for (int fd : {stream_fd_, spoof_fd_}) {
    if (fd < 0) continue;
    if (::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      send_errors_++;
    } else {
      sent_packets_++;
      sent_bytes_ += pkt.size();
    }
  }
}

// Logs before erasing, because p refers into peers_. The erase moves later peers down by one, so a
// caller must not advance its index afterwards.
void Simulator::DropPeer(size_t i, const char* why, uint64_t now) {
  const Peer& p = peers_[i];
  base::OrderedJson j;
  j["ev"] = "peer-gone";
  j["t_ns"] = now;
  j["peer"] = p.ep.ToString();
  j["why"] = why;
  j["frames"] = p.frame;
  j["packets"] = p.counter;
  Log(std::move(j));
  peers_gone_++;
  // Forgotten entirely: should it send again, it is a new peer.
  peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(i));
}

// Reads the socket's error queue until it is empty, at most 256 entries per call. Left unread, the
// entries would keep raising POLLERR and ppoll would return at once each time.
void Simulator::DrainErrors(int fd, uint64_t now) {
  for (int k = 0; k < 256; k++) {
    sockaddr_storage ss{};
    // Receives the start of the failed datagram, which is not looked at.
    char dummy[64];
    iovec iov{dummy, sizeof(dummy)};
    alignas(cmsghdr) char ctl[512];
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof(ss);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof(ctl);
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    int err = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
        sock_extended_err ee{};
        std::memcpy(&ee, CMSG_DATA(c), sizeof(ee));
        // Errors of other origin leave err at 0 and are passed over below.
        if (ee.ee_origin == SO_EE_ORIGIN_ICMP) err = static_cast<int>(ee.ee_errno);
      }
    }
    // msg_name is where the failed datagram was going.
    auto to = network::UDPEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), msg.msg_namelen);
    // Only these three mean the peer cannot be reached; others, such as EMSGSIZE for a packet too
    // large for the path, do not end it.
    if (!to || (err != ECONNREFUSED && err != EHOSTUNREACH && err != ENETUNREACH)) continue;
    for (size_t i = 0; i < peers_.size(); i++) {
      if (peers_[i].ep == *to) {
        DropPeer(i, err == ECONNREFUSED ? "port unreachable" : "host unreachable", now);
        // OnStream adds an endpoint only once, so there is no second match to look for.
        break;
      }
    }
  }
}

void Simulator::StreamTick(Peer& p, uint64_t now) {
  if (p.ended) return;
  if (opts_.stream_seconds > 0 &&
      now - p.start_ns >= static_cast<uint64_t>(opts_.stream_seconds * 1e9)) {
    // Marks the peer and keeps it listed; erasing it would let its next datagram start a new
    // stream.
    p.ended = true;
    base::OrderedJson j;
    j["ev"] = "peer-end";
    j["t_ns"] = now;
    j["peer"] = p.ep.ToString();
    j["frames"] = p.frame;
    j["packets"] = p.counter;
    Log(std::move(j));
    return;
  }
  // At 60 fps this is 16,666,666 ns. The max guards the division against 0.
  uint64_t frame_ns = 1'000'000'000ull / static_cast<uint64_t>(std::max(opts_.shape.fps, 1));
  uint64_t audio_ns = static_cast<uint64_t>(opts_.audio_interval.count()) * kMs;
  // After a long stall, start again from now rather than sending a burst of
  // stale frames.
  if (now > p.next_frame_ns + 100 * kMs) p.next_frame_ns = now;
  if (now > p.next_audio_ns + 100 * kMs) p.next_audio_ns = now;
  // Delays up to 100 ms are made up: at a 10 ms period, being 50 ms late sends six packets, due at
  // 0 to 50. Stepping from the deadline and not from now keeps the average rate steady.
  while (p.next_audio_ns <= now) {
    // Audio and video share p.counter, so a receiver sees loss across both as one gap. The
    // timestamp is read anew for each packet because now may already be old.
    SendStream(p, BuildAudio(opts_.shape, p.audio_seq++, MonotonicNs(), &p.counter));
    p.next_audio_ns += audio_ns;
  }
  while (p.next_frame_ns <= now) {
    std::vector<std::vector<uint8_t>> pkts;
    size_t oversize = opts_.stream_mode == StreamMode::kOversize ? opts_.oversize_bytes : 0;
    BuildFrame(opts_.shape, p.frame++, MonotonicNs(), &p.counter, oversize, &pkts);
    for (const auto& pkt : pkts) SendStream(p, pkt);
    p.next_frame_ns += frame_ns;
  }
}

// Does all work that is due and returns the earliest deadline left, or UINT64_MAX if there is
// none.
uint64_t Simulator::RunTimers(uint64_t now) {
  uint64_t next = UINT64_MAX;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->due_ns <= now) {
      sockaddr_storage ss{};
      socklen_t len = it->to.ToSockaddr(&ss, AF_INET);
      // One attempt per reply: success or not, it is logged and removed.
      bool ok = it->fd >= 0 && ::sendto(it->fd, it->data.data(), it->data.size(), 0,
                                        reinterpret_cast<sockaddr*>(&ss), len) >= 0;
      base::OrderedJson j;
      j["ev"] = "reply";
      j["t_ns"] = now;
      j["console"] = opts_.consoles[it->console].ip;
      for (const auto& so : socks_) {
        if (so.fd == it->fd) j["from"] = so.local.ToString();
      }
      j["to"] = it->to.ToString();
      j["status"] = it->status;
      j["ok"] = ok;
      Log(std::move(j));
      it = pending_.erase(it);
    } else {
      next = std::min(next, it->due_ns);
      ++it;
    }
  }
  for (auto it = wake_due_.begin(); it != wake_due_.end();) {
    if (it->second <= now) {
      status_[it->first] = 200;
      base::OrderedJson j;
      j["ev"] = "state";
      j["t_ns"] = now;
      j["console"] = opts_.consoles[it->first].ip;
      j["status"] = 200;
      Log(std::move(j));
      it = wake_due_.erase(it);
    } else {
      next = std::min(next, it->second);
      ++it;
    }
  }
  uint64_t idle_ns = static_cast<uint64_t>(opts_.peer_idle_seconds * 1e9);
  for (size_t i = 0; i < peers_.size();) {
    // last_rx_ns comes from an earlier reading of the same monotonic clock, so the unsigned
    // difference does not wrap. An idle time of 0 switches the check off.
    if (idle_ns > 0 && now - peers_[i].last_rx_ns >= idle_ns) {
      DropPeer(i, "no uplink", now);
      // The next peer has moved into slot i, so i stays.
      continue;
    }
    Peer& p = peers_[i++];
    StreamTick(p, now);
    // An ended peer's old deadlines lie in the past; counting them would cut the wait to zero and
    // make Run spin.
    if (!p.ended) next = std::min({next, p.next_frame_ns, p.next_audio_ns});
  }
  return next;
}

void Simulator::Run(std::stop_token stop) {
  uint64_t start = MonotonicNs();
  uint64_t end = opts_.duration_seconds > 0
                     ? start + static_cast<uint64_t>(opts_.duration_seconds * 1e9)
                     : UINT64_MAX;
  std::vector<pollfd> fds;
  // fds and socks_ share their indices, which holds because sockets are added only in Open.
  for (const auto& s : socks_) fds.push_back({s.fd, POLLIN, 0});
  // Larger than any UDP payload, so datagrams are not cut short.
  std::vector<uint8_t> buf(65536);
  while (!stop.stop_requested()) {
    uint64_t now = MonotonicNs();
    if (now >= end) break;
    uint64_t next = std::min(RunTimers(now), end);
    // Wake at least every 50 ms to notice a stop request.
    uint64_t wait = std::min<uint64_t>(next > now ? next - now : 0, 50 * kMs);
    timespec ts{static_cast<time_t>(wait / 1'000'000'000ull),
                static_cast<long>(wait % 1'000'000'000ull)};
    int pr = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    // A timeout or an interrupting signal just leads back to the timers.
    if (pr <= 0) continue;
    for (size_t i = 0; i < fds.size(); i++) {
      // Errors come before input, so a peer that was dropped but has sent again is taken up as new
      // in the same pass.
      if ((fds[i].revents & POLLERR) &&
          (socks_[i].kind == SockKind::kStream || socks_[i].kind == SockKind::kSpoof)) {
        DrainErrors(fds[i].fd, MonotonicNs());
      }
      if (!(fds[i].revents & POLLIN)) continue;
      // Drain what is queued on this socket (bounded per pass).
      for (int k = 0; k < 256; k++) {
        sockaddr_storage ss{};
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) char ctl[256];
        msghdr msg{};
        msg.msg_name = &ss;
        msg.msg_namelen = sizeof(ss);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl;
        msg.msg_controllen = sizeof(ctl);
        ssize_t n = ::recvmsg(fds[i].fd, &msg, MSG_DONTWAIT);
        // Usually the queue is empty. A datagram of length 0 is valid and goes on to OnDatagram.
        if (n < 0) break;
        std::string dst;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo pi{};
            std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
            // The destination from the IP header, converted from network byte order; on a wildcard
            // socket the local address cannot tell it.
            dst = network::FormatIPv4U32(ntohl(pi.ipi_addr.s_addr));
          }
        }
        auto from = network::UDPEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), msg.msg_namelen);
        OnDatagram(socks_[i], buf.data(), static_cast<size_t>(n), from ? *from : network::UDPEndpoint{},
                   dst, MonotonicNs());
      }
    }
  }
  // Reached both after a stop request and when the duration is over.
  base::OrderedJson j;
  j["ev"] = "exit";
  j["t_ns"] = MonotonicNs();
  j["sent_packets"] = sent_packets_;
  j["sent_bytes"] = sent_bytes_;
  j["send_errors"] = send_errors_;
  j["peers_gone"] = peers_gone_;
  Log(std::move(j));
}

}  // namespace ombrix::consolesim
