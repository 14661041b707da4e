// The downlink of one session: everything on the way from the console to
// the phone. It owns the media ring (kept for NACK answers), the pacer, the
// parity encoders and their adaptive controller, the NACK retransmit
// history and the path datagrams leave on. The rest of the relay reaches it
// only through its event methods; its task (Run) takes what the pacer
// releases, seals and sends it.
//
// Lock: dlMu guards every field; it is taken after the relay's mu (never
// before) and before nothing else. Nothing is sent while it is held.
#pragma once

#include <array>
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
  };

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

  // Used by the task only (no lock).
  protocol::FECEncoder fecEncoder_;
  protocol::RSFECEncoder rsFECEncoder_;
  uint64_t encodedGen_ = 0;

  downlinkSignal signal_;
};

}  // namespace ombrix::relay
