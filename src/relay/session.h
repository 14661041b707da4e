// One phone session: created by a hello, authenticated by its own session
// key, ended by bye, timeout, eviction or the relay's stop. Held in the
// relay's `sessions` table (keyed by id) through a shared_ptr, so a task that
// looked a session up may keep using it after it left the table.
//
// Guards: fields marked [mu] are guarded by the relay's main lock, [dl] by
// the session's own downlink lock dlMu (taken after mu, never before),
// [both] are written with both held (so either is enough to read them).
// Lock order: relay mu -> dlMu -> the reliable channel's own lock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "network/addr.h"
#include "protocol/adaptive_fec.h"
#include "protocol/crypto.h"
#include "protocol/downlink_pacer.h"
#include "protocol/fec.h"
#include "protocol/media_ring.h"
#include "protocol/reliable_channel.h"
#include "protocol/replay.h"
#include "protocol/rs_fec.h"
#include "protocol/seal.h"
#include "relay/relay_socket.h"

namespace ombrix::relay {

// A LAN service bridge as the session sees it; the bridge code implements
// these (the session owns its bridges and closes them when it ends).
class tcpBridge {
 public:
  virtual ~tcpBridge() = default;
  // Closes the bridge. closedByPeer: the phone asked for it, or the session
  // is ending, so no close message goes back to the phone.
  virtual void closeWithPeerFlag(bool closedByPeer) = 0;
};

class udpBridge {
 public:
  virtual ~udpBridge() = default;
  virtual bool isClosed() const = 0;
  // One uplink payload to the bridge's LAN target.
  virtual void forward(std::span<const uint8_t> payload) = 0;
  virtual void close() = 0;
};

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
// packet is retransmitted at most once per kNackRepeatInterval. [dl]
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

inline constexpr base::Duration kNackRepeatInterval = std::chrono::milliseconds(50);
inline constexpr base::Duration kNackMaxAge = std::chrono::milliseconds(200);
// At most this many bytes of NACK retransmissions wait in the pacer.
inline constexpr size_t kMaxQueuedRetransmitBytes = 256 * 1024;
inline constexpr base::Duration kSessionSilenceTimeout = std::chrono::seconds(30);
inline constexpr size_t kMaxClientNameChars = 64;
// Shortest pause between two wake (or two Wake-on-LAN) requests of a session.
inline constexpr base::Duration kPhoneWakeInterval = std::chrono::seconds(2);

struct sessionState {
  sessionState();
  sessionState(const sessionState&) = delete;
  sessionState& operator=(const sessionState&) = delete;

  // Set once at creation.
  uint64_t id = 0;
  std::array<uint8_t, protocol::kHandshakeNonceSize> clientNonce{};
  std::array<uint8_t, protocol::kHandshakeNonceSize> serverNonce{};
  protocol::SessionKey sessionKey{};
  std::optional<protocol::AEAD> sessionAEAD;
  std::string clientName;  // sanitised, "iPhone" when empty
  base::MonoTime connectedAt{};
  double connectedAtUnix = 0;

  uint16_t capabilities = 0;    // [both] negotiated bits
  uint16_t acceptedSize = 1200;  // [mu] datagram size granted in the hello-ack
  protocol::ReplayWindow replay;  // [mu]
  protocol::ReliableChannel reliable;  // own lock

  std::mutex dlMu;
  bool dlClosed = false;                 // [dl]
  uint64_t streamGen = 0;                // [dl]
  protocol::MediaRingBuffer mediaRing;   // [dl]
  std::unique_ptr<protocol::DownlinkPacer> pacer;  // [dl]
  protocol::FECEncoder fecEncoder;       // downlink task only
  protocol::RSFECEncoder rsFECEncoder;   // downlink task only
  protocol::FECConfig desiredFEC{};      // [dl]
  protocol::RSFECConfig desiredRSFEC{};  // [dl]
  protocol::AdaptiveFECController fecController;  // [dl]
  bool hasSeenVideo = false;             // [dl]
  nackHistory nackSent;                  // [dl]
  size_t queuedRetransmitBytes = 0;      // [dl] upper bound of class-2 bytes in the pacer

  protocol::UplinkDedupWindow uplinkDedup;  // [mu]

  downlinkSignal downlink;  // wake queue and stop signal of the downlink task
  protocol::NonceCounter nextNonce{true};  // relay-to-phone counters
  uint64_t nextServerNonce() { return nextNonce.Next(); }

  RelaySocketPtr replySock;         // [both]
  network::UDPEndpoint clientAddr;  // [both] replaced, never modified in place
  base::MonoTime lastHeard{};       // [mu]
  bool hasSessData = false;         // [mu]

  // The console stream (opened by a control message). [mu]
  RelaySocketPtr ps5Sock;
  std::function<void()> ps5Cancel;
  std::optional<network::UDPEndpoint> ps5Target;
  std::atomic<uint32_t> streamMode{0};

  std::map<uint16_t, std::shared_ptr<tcpBridge>> tcpBridges;  // [mu]
  std::map<uint16_t, std::shared_ptr<udpBridge>> udpBridges;  // [mu]

  std::atomic<uint64_t> packets{0}, bytes{0}, nacks{0}, fecPackets{0}, fecRecovered{0},
      uplinkDedupDropped{0};

  // ---- Control messages and media path (control.cc, media.cc) ----
  // Wake and Wake-on-LAN requests: at most one of each in flight per
  // session, and a new one no sooner than kPhoneWakeInterval after the
  // previous one started. [mu]
  bool wakeInFlight = false;
  bool wolInFlight = false;
  std::optional<base::MonoTime> lastWakeAt, lastWOLAt;

  // Marks the session closed, stops its downlink task, closes its console
  // stream and bridges. Safe to call more than once; the caller holds the
  // relay lock (console stream and bridge maps are [mu]).
  void closeResources();
};

}  // namespace ombrix::relay
