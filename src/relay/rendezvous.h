// The rendezvous: the relay's side of meeting phones through public
// publish/subscribe servers. It runs the knock subscription of a relay run,
// publishes the sealed host advertisement by the signature rules (and every
// 6 hours), answers each accepted knock once with a reply advertisement and
// a 12-round punch burst towards the knock's filtered endpoints, and stops
// punching an address as soon as a datagram from it arrives.
//
// State is guarded by the relay's mu (the owner is part of the relay's
// state); signalLifecycleMu serialises start and stop of the subscription
// and is taken before mu. Publishing, punching and the subscription never
// hold mu across network I/O.
#pragma once

#include "relay/maintenance.h"  // kRepublishInterval

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task_group.h"
#include "network/addr.h"
#include "profile/profile.h"
#include "signaling/knock_guard.h"
#include "signaling/records.h"

namespace ombrix::signaling {
class Transport;
}

namespace ombrix::relay {

class RelayServer;

// A punch datagram is kept within the IPv6 minimum MTU (1280 − 40 − 8), so
// it is never fragmented on either family; a status that would not fit
// travels in its compact form.
inline constexpr size_t kPunchMaxDatagram = 1232;
// Knock ids are echoed in every punch; longer ones are refused.
inline constexpr size_t kMaxKnockIDBytes = 128;
// A plain knock while no phone is connected refreshes the endpoints when the
// last refresh is older than this.
inline constexpr base::Duration kKnockRefreshAge = std::chrono::seconds(60);
inline constexpr int kPunchRounds = 12;
inline constexpr size_t kMaxActivePunchKnocks = 32;
// Global limits across all knocks: punch bursts started, and punch
// datagrams sent (token buckets: rate per second, burst).
inline constexpr double kPunchBurstsPerSec = 2, kPunchBurstBurst = 16;
inline constexpr double kPunchDatagramsPerSec = 200, kPunchDatagramBurst = 400;

class Rendezvous {
 public:
  explicit Rendezvous(RelayServer& relay);
  ~Rendezvous();
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // ---- Lifecycle ----
  // (Re)starts the knock subscription of the running relay; true when a
  // transport exists. Called by Start and when the signal setting changes.
  bool startOrRestartSignaling();
  // Ends the subscription and waits for it. Called by Stop.
  void stopSignaling();
  // A run begins: handled knocks, signatures and punch state are new. mu held.
  void resetForRunLocked();
  // A run ends: no punch state survives it. mu held.
  void clearPunchesLocked();
  // The rendezvous settings changed: the next advertisement goes out anew. mu held.
  void forgetPublishStateLocked();

  // ---- Publishing ----
  // Publishes the current endpoints in a run task when the signature rules
  // say so (force: always, unless the transport is inside a back-off).
  void maybePublishHostAdAsync(bool force);
  // The maintenance tick's entry: with force, a forced publish; otherwise a
  // forced publish when none was attempted for 6 hours, else the ordinary
  // signature rules.
  void republish(bool force);

  // ---- Knocks and punching ----
  // The subscription's callback (several server streams may call it at once).
  void handleIncomingKnock(const signaling::KnockPayload& knock);
  // The punchable targets of a knock's endpoints for this relay (mu held).
  std::vector<signaling::KnockTarget> knockTargetsLocked(
      const std::vector<profile::Endpoint>& endpoints) const;
  void firePunchBurst(std::stop_token stop, const std::string& knockID,
                      const std::vector<signaling::KnockTarget>& targets);
  void sendPunchRound(const std::string& knockID, const std::vector<signaling::KnockTarget>& targets,
                      int round, bool last);
  // A valid datagram from addr arrived: punching towards it stops (for
  // IPv4 also towards the same IP at a port at most 1 away). mu held.
  void cancelActivePunchesLocked(const network::UDPEndpoint& addr);

  // Local clock minus server clock, when the transport knows it (within
  // one hour; a larger offset is not believed).
  std::optional<base::Duration> clockOffset() const;
  // The part of a transport's offset that is believed: nothing beyond one
  // hour either way. Shared by clockOffset and the health picture.
  static std::optional<base::Duration> believedOffset(std::optional<base::Duration> raw);

  // The health digest's signaling code from the transport's state (never
  // from its status text): "disabled" without a transport. Takes mu briefly.
  std::string signalingStateCode() const;

  struct Figures {
    uint64_t knocksReceived = 0;
    uint64_t knocksDroppedClock = 0;
    uint64_t punchesSent = 0;
    uint64_t punchesRateLimited = 0;  // datagrams or bursts the global limit held back
  };
  Figures figuresLocked() const;
  size_t activePunchKnocksLocked() const { return activePunchTargets.size(); }

  // The waits between rounds (60 … 850 ms); tests may shorten them before a run.
  std::array<base::Duration, kPunchRounds - 1> punchWaits;

 private:
  struct bucket {
    double tokens = -1;  // < 0: full at first use
    base::MonoTime last{};
  };
  static bool take(bucket& b, double rate, double burst, base::MonoTime now, double n = 1);
  void publishTask(std::stop_token stop, std::shared_ptr<signaling::Transport> t,
                   signaling::HostAdvertisement ad, std::string sig, std::string stableSig,
                   bool logIt);
  void replyTask(std::stop_token stop, std::shared_ptr<signaling::Transport> t,
                 std::string knockID, std::vector<profile::Endpoint> endpoints, bool refreshMode,
                 bool doRefresh);
  signaling::HostAdvertisement buildAdLocked(const std::vector<profile::Endpoint>& eps,
                                             const std::string& replyTo) const;
  base::Status publishFitted(std::stop_token stop, signaling::Transport& t,
                             const signaling::HostAdvertisement& ad);

  RelayServer& relay;

  std::mutex signalLifecycleMu;  // before the relay's mu
  std::shared_ptr<base::TaskGroup> signalTasks;  // the subscription; guarded by mu

  // Guarded by the relay's mu.
  signaling::SeenKnocks handledKnockIDs;
  std::map<std::string, std::set<std::string>> activePunchTargets;
  uint64_t knocksReceived = 0, knocksDroppedClock = 0, punchesSent = 0, punchesRateLimited = 0;
  base::MonoTime lastClockSkewWarnAt{}, lastClockDropWarnAt{};
  std::string lastPublishedSig, lastPublishedStableSig;
  base::MonoTime lastHostPublishAt{};
  base::MonoTime lastPublishAttemptAt{};
  bool hostPublishInFlight = false;
  std::string inFlightPublishSig;
  // A plain knock's endpoint refresh is queued or under way (one at a time).
  bool knockRefreshRunning = false;
  bucket burstBucket, datagramBucket;
};

}  // namespace ombrix::relay
