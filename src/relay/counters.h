// Traffic counters of one session and of the relay run. Atomic and added to
// without any lock (relaxed: they are figures, not synchronisation).
#pragma once

#include <atomic>
#include <cstdint>

namespace ombrix::relay {

struct SessionCounters {
  std::atomic<uint64_t> packets{0}, bytes{0}, nacks{0}, fecPackets{0}, fecRecovered{0},
      uplinkDedupDropped{0};
  // Console packets the downlink's queues dropped on overflow (media ones
  // were numbered first, so the phone saw each as a gap it can NACK).
  std::atomic<uint64_t> downlinkDropped{0};
};

// The run's figures. Every event that counts for both the session and the
// run goes through one method here, so the two never drift apart.
struct RunCounters {
  std::atomic<uint64_t> packetsForwarded{0};
  std::atomic<uint64_t> bytesForwarded{0};
  std::atomic<uint64_t> rateWindowBytes{0};  // bytes since the throughput window began
  std::atomic<uint64_t> nackRetransmits{0};
  std::atomic<uint64_t> fecPacketsSent{0};
  std::atomic<uint64_t> clientFECRecovered{0};
  std::atomic<uint64_t> uplinkDuplicatesDropped{0};
  // Pairing-key replies withheld by the unproven-sender limiter.
  std::atomic<uint64_t> unprovenRepliesDropped{0};

  // One packet of n payload bytes forwarded (either direction).
  void Forwarded(SessionCounters& s, uint64_t n) {
    s.packets.fetch_add(1, std::memory_order_relaxed);
    s.bytes.fetch_add(n, std::memory_order_relaxed);
    packetsForwarded.fetch_add(1, std::memory_order_relaxed);
    bytesForwarded.fetch_add(n, std::memory_order_relaxed);
    rateWindowBytes.fetch_add(n, std::memory_order_relaxed);
  }
  void Retransmitted(SessionCounters& s) {
    s.nacks.fetch_add(1, std::memory_order_relaxed);
    nackRetransmits.fetch_add(1, std::memory_order_relaxed);
  }
  void ParitySent(SessionCounters& s) {
    s.fecPackets.fetch_add(1, std::memory_order_relaxed);
    fecPacketsSent.fetch_add(1, std::memory_order_relaxed);
  }
  void ClientRecovered(SessionCounters& s, uint64_t n) {
    s.fecRecovered.fetch_add(n, std::memory_order_relaxed);
    clientFECRecovered.fetch_add(n, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> downlinkDropped{0};
  void DownlinkDropped(SessionCounters& s, uint64_t n) {
    s.downlinkDropped.fetch_add(n, std::memory_order_relaxed);
    downlinkDropped.fetch_add(n, std::memory_order_relaxed);
  }
  void UplinkDuplicate(SessionCounters& s) {
    s.uplinkDedupDropped.fetch_add(1, std::memory_order_relaxed);
    uplinkDuplicatesDropped.fetch_add(1, std::memory_order_relaxed);
  }
  // A new run starts from zero.
  void Reset() {
    for (auto* c : {&packetsForwarded, &bytesForwarded, &rateWindowBytes, &nackRetransmits,
                    &fecPacketsSent, &clientFECRecovered, &uplinkDuplicatesDropped,
                    &downlinkDropped}) {
      c->store(0, std::memory_order_relaxed);
    }
  }
};

}  // namespace ombrix::relay
