// The downlink of one session: everything on the way from the console to
// the phone. It owns the media ring (kept for NACK answers), the pacer, the
// parity encoders and their adaptive controller, the NACK retransmit
// history and the path datagrams leave on. The rest of the relay reaches it
// only through its event methods; its task (Run) takes what the pacer
// releases, seals it and sends each pass in one batch.
//
// Numbering: a packet gets its media sequence number when it leaves (or
// when the pacer drops it on overflow: then it is numbered and kept in the
// ring all the same, so the phone sees a gap it can NACK, and it feeds the
// parity as if sent). Payloads are copied once, into the pacer; the buffer
// then moves into the ring slot and is sealed from there.
//
// An immediate packet (audio and the like) that arrives while nothing is
// queued or in flight ahead of it is numbered, sealed and sent by the
// thread that received it, under dlMu; otherwise it queues, so order and
// numbering stay those of the queues.
//
// Lock: dlMu guards every field; it is taken after the relay's mu (never
// before) and before nothing else. Only those direct immediate sends happen
// while it is held; the task's batches go out after it is released.
#pragma once

#include <array>
#include <deque>
#include <atomic>
#include <functional>
#include <string_view>
#include <vector>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>

#include "base/clock.h"
#include "network/addr.h"
#include "protocol/adaptive_fec.h"
#include "protocol/crypto.h"
#include "protocol/downlink_pacer.h"
#include "protocol/fec.h"
#include "protocol/media_ring.h"
#include "protocol/rs_fec.h"
#include "protocol/seal.h"
#include "protocol/wire.h"
#include "relay/counters.h"
#include "network/batch_io.h"
#include "relay/relay_socket.h"

namespace ombrix::relay {

inline constexpr base::Duration kNackRepeatInterval = std::chrono::milliseconds(50);
inline constexpr base::Duration kNackMaxAge = std::chrono::milliseconds(200);
// The console pump's read size: longer console datagrams are dropped whole.
inline constexpr size_t kConsoleReadSize = 4096;
// At most this many bytes of NACK retransmissions wait in the pacer.
inline constexpr size_t kMaxQueuedRetransmitBytes = 256 * 1024;

// A signal queue of capacity 1 that never blocks its senders, and a stop
// signal that is closed once; the downlink task waits on both.
class downlinkSignal {
 public:
  void wake();              // non-blocking; a pending signal is enough
  void stop();              // closes the stop signal (idempotent)
  bool stopped() const;
  // Waits for a wake-up, the stop signal, the run's stop token or the
  // deadline. Takes the pending wake-up; true when woken by one.
  bool wait(std::stop_token runStop, std::optional<base::MonoTime::duration> timeout);

 private:
  mutable std::mutex m;
  std::condition_variable_any cv;
  bool pending = false;
  bool closedFlag = false;
};

// Sequence number -> time of its last NACK retransmission, so the same
// packet is retransmitted at most once per kNackRepeatInterval.
struct nackHistory {
  struct entry {
    bool set = false;
    uint16_t seq = 0;
    base::MonoTime at{};
  };
  std::array<entry, protocol::MediaRingBuffer::kSlots> slots{};
  // True (and records now) when seq may be retransmitted now.
  bool allow(uint16_t seq, base::MonoTime now);
  void reset() { slots.fill(entry{}); }
};

class SessionDownlink {
 public:
  // Where the downlink sends: the reply socket, the phone's address and the
  // negotiated capabilities (pacing and parity follow them).
  struct Path {
    RelaySocketPtr sock;
    network::UDPEndpoint to;
    uint16_t caps = 0;
  };
  // What the task needs to seal and count: fixed for the session's life.
  struct Sender {
    uint64_t sessionId = 0;
    const protocol::AEAD* aead = nullptr;
    protocol::NonceCounter* nonces = nullptr;
    SessionCounters* session = nullptr;
    RunCounters* run = nullptr;
    const base::Clock* clock = nullptr;
    // Where the rate-limited overflow line goes; may be empty.
    std::function<void(std::string_view)> log;
  };
  // At most this many packets are taken, sealed and sent per batch, so an
  // immediate packet arriving meanwhile waits at most one batch.
  static constexpr int kBatchMax = 32;

  SessionDownlink();  // no path yet: the session sets it at creation
  explicit SessionDownlink(const Path& path);
  SessionDownlink(const SessionDownlink&) = delete;
  SessionDownlink& operator=(const SessionDownlink&) = delete;

  // The phone's path changed. moved: to another address, so the RTT
  // baseline and the bandwidth ceiling learnt on the old path are dropped.
  void SetPath(const Path& path, bool moved);
  // A new console stream: the ring, pacer, parity state and NACK history
  // start empty. Gives the stream's generation.
  uint64_t StartStream();
  // A console packet of stream gen, classified as kind. False when that
  // stream is no longer current or the downlink is closed (the pump ends).
  bool OnConsolePacket(uint64_t gen, std::span<const uint8_t> pkt, protocol::DownlinkClass kind,
                       base::MonoTime now);
  // A batch of console packets read at once (one lock for all of them).
  struct ConsolePacket {
    std::span<const uint8_t> data;
    protocol::DownlinkClass kind;
  };
  bool OnConsolePackets(uint64_t gen, std::span<const ConsolePacket> pkts, base::MonoTime now);
  // Packets the queues dropped on overflow since the stream started.
  uint64_t DroppedPackets() const;
  // Retransmits what is still fresh enough and tells the parity controller.
  void OnNack(const protocol::NackRequest& nack, base::MonoTime now);
  // Applied to the parity controller and the pacer; the task picks the new
  // parity settings up at its next pass.
  void OnLinkReport(const protocol::LinkReport& report, base::MonoTime now);
  // Closes the downlink for good and ends its task. Idempotent.
  void Close();
  bool Closed() const;
  // The path to the phone while the downlink is open (other senders of
  // session datagrams, the UDP bridges, follow it too); nothing once closed.
  std::optional<Path> CurrentPath() const;

  // The downlink task: waits for packets or the pacer's next due time and
  // runs passes until stop is requested or the downlink is closed.
  void Run(std::stop_token stop, const Sender& sender);

 private:
  friend class RelayServerPeer;

  // The parity kind the capabilities choose: Reed-Solomon over XOR.
  enum class parityKind { kNone, kXOR, kRS };
  static parityKind parityFor(uint16_t caps);
  // Pass state kept between passes so a pass allocates nothing per packet.
  struct passBuffers;
  // One pass: takes what is due, sends it, queues parity. True when more is
  // due at once.
  bool runPass(const Sender& sender, passBuffers& b);
  void applyControllerStepLocked(protocol::FECConfig xorStep, base::MonoTime now);
  // One console packet under dlMu: sent at once or queued.
  void consolePacketLocked(std::span<const uint8_t> pkt, protocol::DownlinkClass kind,
                           base::MonoTime now, bool& wake);
  // Queues a paced packet; a media packet the pacer evicts is numbered.
  void enqueuePacedLocked(std::span<const uint8_t> payload, protocol::DownlinkClass kind,
                          bool isRS, base::MonoTime now);
  // Numbers a media payload (its buffer moves into the ring) and feeds the
  // parity encoder; parity frames go to the pacer. Gives the number.
  uint16_t numberLocked(std::vector<uint8_t>& payload, protocol::DownlinkClass kind,
                        base::MonoTime now);
  void ingestParityLocked(uint16_t seq, std::span<const uint8_t> payload, base::MonoTime now);
  void prepareEncodersLocked();
  void drainEvictedLocked(base::MonoTime now);
  // Overflow drops not yet counted in the session's figures.
  uint64_t takeNewDropsLocked();
  // Adds drops to the figures and writes the rate-limited overflow line.
  void reportDrops(const Sender& sender, passBuffers& b, uint64_t drops, base::MonoTime now);

  mutable std::mutex dlMu;
  bool closed_ = false;
  Path path_;
  uint64_t streamGen_ = 0;
  protocol::MediaRingBuffer ring_;
  std::unique_ptr<protocol::DownlinkPacer> pacer_;
  protocol::FECConfig desiredFEC_{};
  protocol::RSFECConfig desiredRSFEC_{};
  protocol::AdaptiveFECController fecController_;
  bool hasSeenVideo_ = false;
  nackHistory nackSent_;
  size_t queuedRetransmitBytes_ = 0;  // upper bound of retransmit bytes in the pacer
  protocol::FECEncoder fecEncoder_;
  protocol::RSFECEncoder rsFECEncoder_;
  std::optional<Sender> sender_;  // while the task runs
  bool batchInFlight_ = false;    // the task holds sealed packets not yet sent
  uint64_t droppedBefore_ = 0;    // drops of earlier streams
  uint64_t droppedCounted_ = 0;   // drops already in the session's figures
  std::vector<uint8_t> directBuf_;
  std::vector<uint8_t> parityScratch_;
  std::deque<protocol::QueuedPacket> evicted_;  // evicted, to be numbered
  int deferEvictions_ = 0;
  std::atomic<bool> gso_{true};

  downlinkSignal signal_;
};

}  // namespace ombrix::relay
