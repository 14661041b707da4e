// The one way tests reach the relay's internals: RelayServerPeer is a
// friend of the relay's owner classes and reads or drives their private
// state under the owners' own locks. Test code only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "discovery/console_info.h"
#include "protocol/downlink_pacer.h"
#include "relay/console_tracker.h"
#include "relay/downlink.h"
#include "relay/server.h"
#include "relay/session.h"

namespace ombrix::relay {

// Forwards to private members through static functions that take the relay or session as an
// argument, so it holds no state of its own. The field accessors hand out bare references and take
// no lock: a test first takes Lock and keeps it while it uses a guarded field. The downlink
// helpers further down differ, as those that touch the pacer or the ring take the downlink's own
// mutex themselves.
class RelayServerPeer {
 public:
  // Holds the relay's main lock.
  static std::unique_lock<std::mutex> Lock(RelayServer& r) { return std::unique_lock<std::mutex>(r.mu); }
  // The result must be kept in a named variable, since a discarded one unlocks at the end of the
  // statement. The mutex is not recursive, so a thread holding it must not call anything that
  // locks it again.
  static std::unique_lock<std::mutex> Lock(const RelayServer& r) { return std::unique_lock<std::mutex>(r.mu); }
  // The relay's private fields, by name (e.g. RelayServerPeer::cfg(r)).
#define OMBRIX_RELAY_PEER_FIELD(f)                               \
  static auto& f(RelayServer& r) { return r.f; }                 \
  static const auto& f(const RelayServer& r) { return r.f; }
  // Each use expands to two overloads named after the field. The result is a reference and not a
  // copy, so a write through it changes the relay directly, and a reference to a guarded field
  // must not be used once the lock is released.
  OMBRIX_RELAY_PEER_FIELD(counters)
  OMBRIX_RELAY_PEER_FIELD(wolSendHook)
  OMBRIX_RELAY_PEER_FIELD(bridgeDialHook)
  OMBRIX_RELAY_PEER_FIELD(consoleScans)
  OMBRIX_RELAY_PEER_FIELD(store)
  OMBRIX_RELAY_PEER_FIELD(allowLoopback)
  OMBRIX_RELAY_PEER_FIELD(explicitTCPPorts)
  OMBRIX_RELAY_PEER_FIELD(explicitUDPPorts)
  OMBRIX_RELAY_PEER_FIELD(lowMemMode)
  OMBRIX_RELAY_PEER_FIELD(bindLoopbackOnly)
  OMBRIX_RELAY_PEER_FIELD(staticConsoleIPs)
  OMBRIX_RELAY_PEER_FIELD(appVersion)
  OMBRIX_RELAY_PEER_FIELD(clk)
  OMBRIX_RELAY_PEER_FIELD(manualTimers)
  OMBRIX_RELAY_PEER_FIELD(eventLog)
  OMBRIX_RELAY_PEER_FIELD(notifier)
  OMBRIX_RELAY_PEER_FIELD(cfg)
  OMBRIX_RELAY_PEER_FIELD(cfgGen)
  OMBRIX_RELAY_PEER_FIELD(lastSavedCfgGen)
  OMBRIX_RELAY_PEER_FIELD(secret)
  OMBRIX_RELAY_PEER_FIELD(pskAEAD)
  OMBRIX_RELAY_PEER_FIELD(allowedTCPPorts)
  OMBRIX_RELAY_PEER_FIELD(allowedUDPPorts)
  OMBRIX_RELAY_PEER_FIELD(maxConcurrentSessions)
  OMBRIX_RELAY_PEER_FIELD(isRunning)
  OMBRIX_RELAY_PEER_FIELD(boundPort)
  OMBRIX_RELAY_PEER_FIELD(ipv4Sock)
  OMBRIX_RELAY_PEER_FIELD(runTasks)
  OMBRIX_RELAY_PEER_FIELD(lastError)
  OMBRIX_RELAY_PEER_FIELD(networkRecoveryPending)
  OMBRIX_RELAY_PEER_FIELD(lanInterface)
  OMBRIX_RELAY_PEER_FIELD(lanIPv4)
  OMBRIX_RELAY_PEER_FIELD(lanNetmask)
  OMBRIX_RELAY_PEER_FIELD(globalIPv6s)
  OMBRIX_RELAY_PEER_FIELD(externalIPv4)
  OMBRIX_RELAY_PEER_FIELD(stunExternalPort)
  OMBRIX_RELAY_PEER_FIELD(isDoubleNAT)
  OMBRIX_RELAY_PEER_FIELD(upnpIPv4Mapped)
  OMBRIX_RELAY_PEER_FIELD(tunProxyActive)
  OMBRIX_RELAY_PEER_FIELD(consoles)
  OMBRIX_RELAY_PEER_FIELD(currentProfile)
  OMBRIX_RELAY_PEER_FIELD(sessions)
  OMBRIX_RELAY_PEER_FIELD(replyLimiter)
  OMBRIX_RELAY_PEER_FIELD(probeLogThrottle)
  OMBRIX_RELAY_PEER_FIELD(signalTransport)
  OMBRIX_RELAY_PEER_FIELD(customSignalOverride)
  OMBRIX_RELAY_PEER_FIELD(signalStatusFallback)
  OMBRIX_RELAY_PEER_FIELD(effectiveSignalURL)
  OMBRIX_RELAY_PEER_FIELD(startedMonotonic)
  OMBRIX_RELAY_PEER_FIELD(rateWindowStart)
  OMBRIX_RELAY_PEER_FIELD(currentBytesPerSecond)
  OMBRIX_RELAY_PEER_FIELD(migrations)
  OMBRIX_RELAY_PEER_FIELD(totalSessions)
  OMBRIX_RELAY_PEER_FIELD(completedSessionSec)
  OMBRIX_RELAY_PEER_FIELD(lastDisconnectedClient)
  OMBRIX_RELAY_PEER_FIELD(lastDisconnectedDur)
  OMBRIX_RELAY_PEER_FIELD(ipv6Socks)
  OMBRIX_RELAY_PEER_FIELD(reliableTap)
  OMBRIX_RELAY_PEER_FIELD(platform)
  OMBRIX_RELAY_PEER_FIELD(endpoints)
  OMBRIX_RELAY_PEER_FIELD(schedule)
#undef OMBRIX_RELAY_PEER_FIELD

  // The relay's private operations, by name, with the relay first (e.g.
  // RelayServerPeer::tickThroughputWindow(r, now)).
  static void notifyChange(RelayServer& r, bool force) { r.notifyChange(force); }
  // Hands in a datagram as if it had come from that address on that socket, so a test can choose
  // the sender freely. The bytes are passed as a view and must stay valid during the call.
  static void handleInboundDatagram(RelayServer& r, std::span<const uint8_t> data,
                                    const network::UDPEndpoint& from, const RelaySocketPtr& sock) {
    r.handleInboundDatagram(data, from, sock);
  }
  static protocol::Status currentStatus(const RelayServer& r) { return r.currentStatus(); }
  // No lock is taken on the way, here or in the other forwards, so the caller has to meet whatever
  // locking the relay's method expects.
  static protocol::Status statusLocked(const RelayServer& r) { return r.statusLocked(); }
  // The time is an argument, so a test can pass an instant far ahead and need not wait for it.
  static void tickRetransmitsAndTimeouts(RelayServer& r, base::MonoTime now) {
    r.tickRetransmitsAndTimeouts(now);
  }
  static void tickThroughputWindow(RelayServer& r, base::MonoTime now) { r.tickThroughputWindow(now); }
  static void recordSessionEndedLocked(RelayServer& r, sessionState& s, base::MonoTime now) {
    r.recordSessionEndedLocked(s, now);
  }
  static health::NetworkPicture networkPictureLocked(const RelayServer& r) {
    return r.networkPictureLocked();
  }
  static std::vector<RelayServer::SessionView> sessionViews(const RelayServer& r) {
    return r.sessionViews();
  }
  static std::shared_ptr<sessionState> findSession(const RelayServer& r, uint64_t id) {
    return r.findSession(id);
  }
  static std::vector<RelaySocketPtr> runSockets(const RelayServer& r) { return r.runSockets(); }
  static void sendReliableToSession(RelayServer& r, const std::shared_ptr<sessionState>& s,
                                    uint8_t channel, uint8_t subType, std::span<const uint8_t> body) {
    r.sendReliableToSession(s, channel, subType, body);
  }
  static bool waitSessionReliableWindow(RelayServer& r, std::stop_token stop,
                                        const std::shared_ptr<sessionState>& s,
                                        const std::function<bool()>& closed, size_t limit) {
    return r.waitSessionReliableWindow(stop, s, closed, limit);
  }
  // Runs on the calling thread, so a test that wants to do something meanwhile has to start a
  // thread for it. The run and the stream have separate stop tokens, which lets a test end either
  // one alone.
  static void pumpConsoleToPhone(RelayServer& r, std::stop_token runStop, std::stop_token streamStop,
                                 std::shared_ptr<sessionState> s, RelaySocketPtr sock, uint64_t gen,
                                 network::IPAddr console) {
    r.pumpConsoleToPhone(runStop, streamStop, std::move(s), std::move(sock), gen, console);
  }
  // Follows the pointer rdv without a check, so it must be set; the reference lasts only as long
  // as the object it points to.
  static Rendezvous& rendezvous(RelayServer& r) { return *r.rdv; }
  // A default-constructed stop token never reports a stop, so a test that does not cancel can pass
  // one.
  static void refreshEndpoints(RelayServer& r, std::stop_token stop, bool force) {
    r.refreshEndpoints(stop, force);
  }
  // The plan is returned to the test, which can therefore check what the tick decided as well as
  // its effects.
  static tickPlan maintenanceTick(RelayServer& r, std::stop_token stop) { return r.maintenanceTick(stop); }
  static void maintenanceRecover(RelayServer& r, std::stop_token stop) { r.maintenanceRecover(stop); }
  static Maintenance& maintenanceOwner(RelayServer& r) { return r.maintenance; }
  static std::string mappingMethod(const RelayServer& r) { return r.mappingMethod(); }
  // The generation comes from the caller and not from the relay's cfgGen, so a test can present
  // snapshots out of order or twice and compare lastSavedCfgGen afterwards.
  static base::Status saveConfigSnapshot(RelayServer& r, uint64_t generation, const profile::Config& c) {
    return r.saveConfigSnapshot(generation, c);
  }
  // A session's private fields, by name (e.g. RelayServerPeer::counters(*s));
  // the [mu] ones under the relay's lock.
#define OMBRIX_SESSION_PEER_FIELD(f)                             \
  static auto& f(sessionState& s) { return s.f; }                \
  static const auto& f(const sessionState& s) { return s.f; }
  // Some names, such as counters, also exist for the relay; the argument type picks the overload,
  // so counters(r) and counters(*s) reach different fields.
  OMBRIX_SESSION_PEER_FIELD(id)
  OMBRIX_SESSION_PEER_FIELD(clientNonce)
  OMBRIX_SESSION_PEER_FIELD(serverNonce)
  OMBRIX_SESSION_PEER_FIELD(sessionAEAD)
  OMBRIX_SESSION_PEER_FIELD(clientName)
  OMBRIX_SESSION_PEER_FIELD(connectedAt)
  OMBRIX_SESSION_PEER_FIELD(connectedAtUnix)
  OMBRIX_SESSION_PEER_FIELD(capabilities)
  OMBRIX_SESSION_PEER_FIELD(acceptedSize)
  OMBRIX_SESSION_PEER_FIELD(replay)
  OMBRIX_SESSION_PEER_FIELD(uplinkDedup)
  OMBRIX_SESSION_PEER_FIELD(reliable)
  OMBRIX_SESSION_PEER_FIELD(downlink)
  OMBRIX_SESSION_PEER_FIELD(nextNonce)
  OMBRIX_SESSION_PEER_FIELD(replySock)
  OMBRIX_SESSION_PEER_FIELD(clientAddr)
  OMBRIX_SESSION_PEER_FIELD(lastHeard)
  OMBRIX_SESSION_PEER_FIELD(hasSessData)
  OMBRIX_SESSION_PEER_FIELD(stream)
  OMBRIX_SESSION_PEER_FIELD(streamMode)
  OMBRIX_SESSION_PEER_FIELD(bridges)
  OMBRIX_SESSION_PEER_FIELD(counters)
  OMBRIX_SESSION_PEER_FIELD(wake)
  OMBRIX_SESSION_PEER_FIELD(wol)
#undef OMBRIX_SESSION_PEER_FIELD

  using SessionView = RelayServer::SessionView;
  // Needs no relay argument because the method it forwards to is itself static.
  static std::string sessionSummary(const sessionState& s) { return RelayServer::sessionSummary(s); }

  // Replaces the change callback given in the options.
  static void SetOnChange(RelayServer& r, std::function<void()> fn) {
    // Anything the function captures by reference must stay valid for as long as the relay may
    // still call it.
    r.notifier->setCallback(std::move(fn));
  }
  // Replaces the known consoles (mu held by the caller or not needed).
  static void SetConsoles(RelayServer& r, std::vector<discovery::ConsoleInfo> list) {
    // The whole list is replaced, not merged, and it is assigned directly, so no other state of
    // the tracker changes with it.
    r.consoles.consoles_ = std::move(list);
  }
  // A copy of a session's downlink figures, read under its lock.
  struct DownlinkView {
    bool closed = false;
    // Read from the task's signal, while closed is the downlink's own flag; after StopDownlinkTask
    // the two can differ.
    bool taskStopped = false;
    bool pacingEnabled = false;
    bool lossy = false;
    size_t pacedLen = 0;
    size_t immediateLen = 0;
    uint16_t nextSeq = 0;
    uint64_t streamGen = 0;
    int fecLevel = 0;
    protocol::FECConfig desiredFEC{};
    protocol::RSFECConfig desiredRSFEC{};
    bool hasSeenVideo = false;
  };
  static DownlinkView Downlink(sessionState& s) {
    SessionDownlink& d = s.downlink;
    // One hold of the mutex covers all the reads below, so the figures belong to the same moment.
    // The caller must not hold dlMu already, and the copy may be out of date as soon as this
    // returns.
    std::lock_guard<std::mutex> dl(d.dlMu);
    DownlinkView v;
    v.closed = d.closed_;
    v.taskStopped = d.signal_.stopped();
    v.pacingEnabled = d.pacer_->PacingEnabled();
    v.lossy = d.pacer_->Lossy();
    v.pacedLen = d.pacer_->PacedLen();
    v.immediateLen = d.pacer_->ImmediateLen();
    v.nextSeq = d.ring_.NextSeq();
    v.streamGen = d.streamGen_;
    v.fecLevel = d.fecController_.Level();
    v.desiredFEC = d.desiredFEC_;
    v.desiredRSFEC = d.desiredRSFEC_;
    v.hasSeenVideo = d.hasSeenVideo_;
    return v;
  }
  // Ends the session's downlink task but leaves the downlink open, so what
  // its events queue stays in the pacer.
  static void StopDownlinkTask(sessionState& s) { s.downlink.signal_.stop(); }
  // Stores a packet in the media ring as if it had been sent at `at`.
  static void AppendToRing(sessionState& s, std::span<const uint8_t> p, base::MonoTime at) {
    // The send time is free to choose, so a test can store a packet that already looks old, for
    // example one sent two seconds before the current time.
    std::lock_guard<std::mutex> dl(s.downlink.dlMu);
    s.downlink.ring_.Append(p, at);
  }
  // Takes everything due from the pacer, as the task would.
  static void DrainPacer(sessionState& s, base::MonoTime now) {
    // Held over the whole loop, so no other holder of dlMu can queue packets between two rounds.
    std::lock_guard<std::mutex> dl(s.downlink.dlMu);
    protocol::DequeueBatch batch;
    // Repeats until a round yields nothing, since one call may not empty the pacer. The time stays
    // fixed, so packets due later remain queued, and what is taken out is dropped with the batch
    // and never sent.
    while (s.downlink.pacer_->DequeueDueInto(batch, now, 128) > 0) {
    }
  }
};

}  // namespace ombrix::relay
