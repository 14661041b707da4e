// The media path of a session. The console pump reads the console's
// datagrams from the stream socket, classifies them and queues them in the
// session's pacer; the downlink loop takes what is due, numbers and keeps
// every fresh media packet for NACK answers, seals and sends it, adds
// parity and sends retransmissions and parity as the pacer releases them.
//
// Per packet the downlink side allocates nothing beyond the ring's copy:
// the dequeue batch, the parity buffers and the sealing buffer are reused
// from pass to pass.
#include <algorithm>

#include "protocol/classify.h"
#include "protocol/seal.h"
#include "protocol/wire.h"
#include "relay/server.h"
#include "relay/session.h"

namespace ombrix::relay {

namespace pr = ombrix::protocol;

namespace {

constexpr size_t kPumpReadSize = 4096;
constexpr int kDequeueMax = 128;
// Largest console packet the pump reads, plus the media header and the
// envelope overhead.
constexpr size_t kSealBufferSize = kPumpReadSize + pr::kMediaHeaderSize + pr::kEnvelopeOverhead;

// One item of a downlink pass: a packet of the dequeue batch and the media
// sequence number it goes out with.
struct downlinkWorkItem {
  const pr::QueuedPacket* packet = nullptr;
  uint16_t seq = 0;
};

// Parity frames built in one pass, with buffers kept between passes.
struct parityList {
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<bool> rs;
  size_t n = 0;
  std::vector<uint8_t>* Next(bool isRS) {
    if (n == bufs.size()) {
      bufs.emplace_back();
      bufs.back().reserve(pr::kRSParityHeaderSize + pr::kMaxFECPayload);
      rs.push_back(false);
    }
    rs[n] = isRS;
    return &bufs[n++];
  }
};

}  // namespace

void RelayServer::pumpPS5ToClient(std::stop_token runStop, std::stop_token streamStop,
                                  std::shared_ptr<sessionState> s, RelaySocketPtr sock, uint64_t gen,
                                  network::IPAddr console) {
  constexpr base::Duration kBaseDelay = std::chrono::milliseconds(10);
  constexpr base::Duration kMaxDelay = std::chrono::milliseconds(250);
  constexpr int kMaxConsecutiveErrors = 8;
  if (!s || !sock) return;
  // Seam: PinRealtimeThread unless side effects are disabled (and undo on exit).
  // Either stop wakes a blocked read.
  std::stop_callback onRunStop(runStop, [sock] { (void)sock->closeOnce(); });
  std::stop_callback onStreamStop(streamStop, [sock] { (void)sock->closeOnce(); });
  // However the pump ends, its stream stops delivering: the socket closes.
  struct closeOnExit {
    RelaySocketPtr sock;
    ~closeOnExit() { (void)sock->closeOnce(); }
  } closer{sock};
  const network::IPAddr source = console.Unmap();
  std::vector<uint8_t> buf(kPumpReadSize);
  int errors = 0;
  base::Duration delay = kBaseDelay;
  for (;;) {
    relaySocket::ReceiveResult r = sock->receive(buf);
    if (runStop.stop_requested() || streamStop.stop_requested() || sock->isClosed()) return;
    if (r.err != 0) {
      if (r.interrupted || r.err == EINTR) continue;
      if (isFatalSocketReadError(r.err)) {
        (void)sock->closeOnce();
        return;
      }
      if (++errors >= kMaxConsecutiveErrors) {
        (void)sock->closeOnce();
        return;
      }
      // Either token ends the sleep early.
      std::stop_source both;
      std::stop_callback a(runStop, [&both] { both.request_stop(); });
      std::stop_callback b(streamStop, [&both] { both.request_stop(); });
      if (!sleepWithContext(both.get_token(), delay)) return;
      delay = std::min(delay * 2, kMaxDelay);
      continue;
    }
    errors = 0;
    delay = kBaseDelay;
    // Only the console's own datagrams go down to the phone: anything else
    // reaching this socket's port (another LAN host, a spoofing device) is
    // dropped. Datagrams longer than the read size are dropped whole.
    if (r.truncated || !r.from.valid() || r.from.ip.Unmap() != source) continue;

    const std::span<const uint8_t> pkt(buf.data(), r.n);
    const base::MonoTime now = clk->Now();
    const auto mode = static_cast<pr::StreamClassifierMode>(s->streamMode.load(std::memory_order_relaxed));
    const pr::DownlinkClass kind = pr::ClassifyDownlinkWithMode(pkt, mode);
    bool wake = false;
    {
      std::lock_guard<std::mutex> dl(s->dlMu);
      if (s->dlClosed || !s->pacer) return;
      // A datagram read just before this stream was replaced belongs to the
      // old stream: it must not enter the new stream's numbering.
      if (s->streamGen != gen) return;
      const bool pacedWasEmpty = s->pacer->PacedQueueEmpty();
      s->pacer->Enqueue(now, pkt, kind, 0, now, false);
      if (pr::IsImmediate(kind)) {
        wake = true;
      } else if (pacedWasEmpty) {
        wake = true;
      } else {
        pr::PacerWake w = s->pacer->NextWakeDelay(now);
        wake = w.due && w.delay == base::Duration::zero();
      }
    }
    if (wake) s->downlink.wake();
  }
}

void RelayServer::sessionDownlinkLoop(std::stop_token stop, std::shared_ptr<sessionState> s) {
  if (!s) return;
  // Seam: PinRealtimeThread unless side effects are disabled (and undo on exit).
  const uint64_t id = s->id;
  const pr::AEAD* aead = s->sessionAEAD ? &*s->sessionAEAD : nullptr;
  uint64_t lastGen = 0;
  bool armed = false;
  base::MonoTime deadline{};

  pr::DequeueBatch batch;
  batch.Reserve(kDequeueMax);
  std::vector<downlinkWorkItem> work;
  work.reserve(kDequeueMax);
  parityList parity;
  std::vector<uint8_t> sealBuf(kSealBufferSize);

  auto schedule = [&](pr::PacerWake w, base::MonoTime now) {
    if (!w.due) {
      armed = false;
      return;
    }
    const base::Duration d = std::max<base::Duration>(w.delay, std::chrono::milliseconds(1));
    const base::MonoTime nd = now + d;
    if (armed && deadline <= nd && deadline > now) return;
    armed = true;
    deadline = nd;
  };

  auto sendSealed = [&](const RelaySocketPtr& sock, const network::UDPEndpoint& to, size_t n) {
    if (sock) sock->send(std::span<const uint8_t>(sealBuf.data(), n), to);
  };

  for (;;) {
    std::optional<base::MonoTime::duration> timeout;
    if (armed) {
      const base::MonoTime now = clk->Now();
      timeout = deadline > now ? deadline - now : base::MonoTime::duration::zero();
    }
    const bool woken = s->downlink.wait(stop, timeout);
    if (stop.stop_requested() || s->downlink.stopped()) return;
    if (!woken) armed = false;  // the timer fired

    for (bool again = true; again;) {
      again = false;
      base::MonoTime now = clk->Now();
      uint64_t gen;
      uint16_t caps;
      pr::RSFECConfig rsCfg;
      pr::FECConfig xorCfg;
      RelaySocketPtr sock;
      network::UDPEndpoint to;
      bool seenVideo;
      pr::PacerWake w;
      work.clear();
      {
        std::lock_guard<std::mutex> dl(s->dlMu);
        if (s->dlClosed || !s->pacer) return;
        gen = s->streamGen;
        caps = s->capabilities;
        rsCfg = s->desiredRSFEC;
        xorCfg = s->desiredFEC;
        sock = s->replySock;
        to = s->clientAddr;
        s->pacer->DequeueDueInto(batch, now, kDequeueMax);
        for (const pr::QueuedPacket& p : batch) {
          downlinkWorkItem item{&p, 0};
          if (p.Kind == pr::DownlinkClass::kRetransmit) {
            item.seq = p.RetransmitSeq;
            s->queuedRetransmitBytes -= std::min(s->queuedRetransmitBytes, p.Payload.size());
          } else if (p.Kind != pr::DownlinkClass::kFEC) {
            if (p.Kind == pr::DownlinkClass::kVideo) s->hasSeenVideo = true;
            item.seq = s->mediaRing.Append(p.Payload, now);
          }
          work.push_back(item);
        }
        seenVideo = s->hasSeenVideo;
        w = s->pacer->NextWakeDelay(now);
      }
      if (work.empty()) {
        schedule(w, now);
        break;
      }
      if (gen != lastGen) {
        // A new console stream: partial groups and blocks of the old one
        // are abandoned.
        s->fecEncoder.Reset();
        s->rsFECEncoder.Reset();
        lastGen = gen;
      }
      const bool useRS = (caps & pr::kCapRSFEC) != 0;
      const bool useXOR = !useRS && (caps & pr::kCapXORFEC) != 0;
      if (useRS) {
        s->rsFECEncoder.Configure(rsCfg);
      } else if (useXOR) {
        s->fecEncoder.Configure(xorCfg);
      }

      parity.n = 0;
      for (const downlinkWorkItem& item : work) {
        const pr::QueuedPacket& p = *item.packet;
        const std::span<const uint8_t> payload(p.Payload);
        if (p.Kind == pr::DownlinkClass::kRetransmit) {
          auto n = pr::SealMediaInto(sealBuf, id, s->nextServerNonce(), item.seq, pr::kMediaFlagRetransmit,
                                     payload, aead);
          if (!n.ok()) continue;
          sendSealed(sock, to, *n);
          s->nacks.fetch_add(1, std::memory_order_relaxed);
          nackRetransmits.fetch_add(1, std::memory_order_relaxed);
        } else if (p.Kind == pr::DownlinkClass::kFEC) {
          auto n = pr::SealWithAEADInto(sealBuf, p.IsRSFEC ? pr::kTypeRSParity : pr::kTypeXORParity, id,
                                        s->nextServerNonce(), payload, aead);
          if (!n.ok()) continue;
          sendSealed(sock, to, *n);
          s->fecPackets.fetch_add(1, std::memory_order_relaxed);
          fecPacketsSent.fetch_add(1, std::memory_order_relaxed);
        } else {
          auto n = pr::SealMediaInto(sealBuf, id, s->nextServerNonce(), item.seq, 0, payload, aead);
          if (!n.ok()) continue;
          sendSealed(sock, to, *n);
          const uint64_t len = payload.size();
          s->packets.fetch_add(1, std::memory_order_relaxed);
          s->bytes.fetch_add(len, std::memory_order_relaxed);
          packetsForwarded.fetch_add(1, std::memory_order_relaxed);
          bytesForwarded.fetch_add(len, std::memory_order_relaxed);
          rateWindowBytes.fetch_add(len, std::memory_order_relaxed);
          // Parity only once video has been seen on this stream.
          if (!seenVideo) continue;
          if (useRS) {
            for (const pr::RSFECFrame& f : s->rsFECEncoder.Ingest(item.seq, payload)) {
              f.EncodeTo(parity.Next(true));
            }
          } else if (useXOR) {
            if (auto f = s->fecEncoder.Ingest(item.seq, payload)) f->EncodeTo(parity.Next(false));
          }
        }
      }

      if (parity.n > 0) {
        now = clk->Now();
        std::lock_guard<std::mutex> dl(s->dlMu);
        // Parity computed for a stream that has just been replaced is dropped.
        if (!s->dlClosed && s->streamGen == gen && s->pacer) {
          for (size_t i = 0; i < parity.n; i++) {
            s->pacer->Enqueue(now, parity.bufs[i], pr::DownlinkClass::kFEC, 0, now, parity.rs[i]);
          }
          w = s->pacer->NextWakeDelay(now);
        }
      }
      if (w.due && w.delay == base::Duration::zero()) {
        again = true;
      } else {
        schedule(w, now);
      }
    }
  }
}

}  // namespace ombrix::relay
