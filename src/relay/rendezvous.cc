/*
 * Keeps the relay findable through the signaling transport: it subscribes to knocks and publishes
 * the relay's current endpoints. startOrRestartSignaling runs the subscription in a task group and
 * hooks republish into maintenance. republish decides whether a publish is due,
 * maybePublishHostAdAsync applies the back-off, health and signature checks, and publishTask sends
 * and records the outcome. State shared with the relay is guarded by relay.mu, which is released
 * around transport calls and while waiting for tasks; signalLifecycleMu is taken before it.
 */
#include "relay/rendezvous.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <utility>

#include "base/strings.h"
#include "network/interfaces.h"
#include "protocol/seal.h"
#include "protocol/wire.h"
#include "relay/server.h"
#include "signaling/transport.h"

namespace ombrix::relay {

namespace {

using namespace std::chrono_literals;

// Order counts: the same endpoints listed differently give another signature and so look like a
// change.
std::string EndpointSignature(const std::vector<profile::Endpoint>& eps) {
  std::string s;
  for (size_t i = 0; i < eps.size(); i++) s += (i ? "," : "") + eps[i].DisplayAddress();
  return s;
}

// With IPv6 available, an external IPv4 endpoint counts by its host only:
// a NAT port that keeps changing does not make the list look new.
std::string StableSignature(const std::vector<profile::Endpoint>& eps, bool hasIPv6) {
  std::string s;
  for (size_t i = 0; i < eps.size(); i++) {
    const profile::Endpoint& e = eps[i];
    std::string part = e.DisplayAddress();
    if (hasIPv6 && e.Kind == profile::EndpointKind::kExternalIPv4 && !e.Host.empty())
      part = e.Host + ":*";
    s += (i ? "," : "") + part;
  }
  return s;
}

}  // namespace

// The eleven waits add up to 5 s.
Rendezvous::Rendezvous(RelayServer& r)
    : punchWaits{60ms, 90ms, 150ms, 250ms, 350ms, 450ms, 550ms, 650ms, 750ms, 850ms, 850ms},
      relay(r) {}

// The subscription task holds this pointer, so it must have ended before the members go. The relay
// has to be alive still, as its mutex and maintenance are used.
Rendezvous::~Rendezvous() { stopSignaling(); }

// ---- Lifecycle ----------------------------------------------------------

bool Rendezvous::startOrRestartSignaling() {
  // Held for the whole restart, so two callers cannot both start a subscription and lose track of
  // one.
  std::lock_guard<std::mutex> lifecycle(signalLifecycleMu);
  std::shared_ptr<base::TaskGroup> old;
  {
    std::lock_guard<std::mutex> l(relay.mu);
    old = std::move(signalTasks);
    signalTasks.reset();
  }
  // Waits without relay.mu, so an old task that needs that lock can still finish. The old
  // subscription is over before a new one starts, so knocks are not handled twice.
  if (old) {
    old->Cancel();
    old->Wait();
  }
  std::lock_guard<std::mutex> l(relay.mu);
  const bool hasTransport = relay.signalTransport != nullptr;
  // While a transport exists, the maintenance tick and every changed
  // endpoint picture ask for a republish; this rendezvous decides from its
  // signature and the time of its last attempt whether one goes out.
  if (hasTransport && relay.isRunning && !relay.diagnoseOnly) {
    relay.maintenance.setRepublishHook([this](bool) { republish(false); });
  } else {
    relay.maintenance.setRepublishHook(nullptr);
  }
  // A diagnose run reads the servers but never subscribes.
  if (!relay.isRunning || !hasTransport || !relay.runTasks || relay.diagnoseOnly)
    return hasTransport;
  // The task gets its own copies of transport, id and secret, taken under the lock, and never
  // reads the relay's fields for them later.
  auto group = std::make_shared<base::TaskGroup>();
  std::shared_ptr<signaling::Transport> t = relay.signalTransport;
  std::string id = relay.cfg.ID;
  std::vector<uint8_t> secret(relay.secret.begin(), relay.secret.end());
  // The subscription also ends with the run.
  std::stop_token runStop = relay.runTasks->token();
  group->Spawn([this, t, id, secret, runStop](std::stop_token st) {
    // WatchKnocks takes a single token, so either stop is forwarded to this source. The callbacks
    // are declared after it and are therefore removed before it is destroyed; a stop already
    // requested is forwarded at once.
    std::stop_source both;
    std::stop_callback a(st, [&] { both.request_stop(); });
    std::stop_callback b(runStop, [&] { both.request_stop(); });
    t->WatchKnocks(both.get_token(), id, secret,
                   [this](const signaling::KnockPayload& k) { handleIncomingKnock(k); });
  });
  signalTasks = std::move(group);
  return true;
}

void Rendezvous::stopSignaling() {
  std::lock_guard<std::mutex> lifecycle(signalLifecycleMu);
  // The hook goes first, so that maintenance does not ask for publishes while the subscription is
  // being ended.
  relay.maintenance.setRepublishHook(nullptr);
  std::shared_ptr<base::TaskGroup> old;
  {
    std::lock_guard<std::mutex> l(relay.mu);
    old = std::move(signalTasks);
    signalTasks.reset();
  }
  if (old) {
    old->Cancel();
    old->Wait();
  }
}

void Rendezvous::resetForRunLocked() {
  handledKnockIDs.Clear();
  activePunchTargets.clear();
  punchesSent = 0;
  forgetPublishStateLocked();
}

void Rendezvous::clearPunchesLocked() { activePunchTargets.clear(); }

// Afterwards the list counts as never published: republish finds it due at once, and the signature
// and time checks do not hold it back.
void Rendezvous::forgetPublishStateLocked() {
  lastPublishedSig.clear();
  lastPublishedStableSig.clear();
  lastHostPublishAt = {};
  lastPublishAttemptAt = {};
  hostPublishInFlight = false;
  inFlightPublishSig.clear();
}

Rendezvous::Figures Rendezvous::figuresLocked() const {
  return Figures{knocksReceived, knocksDroppedClock, punchesSent, punchesRateLimited};
}

// Gives nothing without a transport or when the measured offset is not believable.
std::optional<base::Duration> Rendezvous::clockOffset() const {
  std::shared_ptr<signaling::Transport> t;
  {
    std::lock_guard<std::mutex> l(relay.mu);
    t = relay.signalTransport;
  }
  if (!t) return std::nullopt;
  return believedOffset(t->ClockOffset());
}

std::optional<base::Duration> Rendezvous::believedOffset(std::optional<base::Duration> raw) {
  // Exactly one hour either way is still accepted; beyond that the measurement is dropped, not
  // clamped.
  if (!raw || *raw > 1h || *raw < -1h) return std::nullopt;
  return raw;
}

// Token bucket; negative tokens mark one not used yet, which starts full. With rate 2, burst 5 and
// 1 token left, 1.5 s later it holds min(5, 1 + 3) = 4, and taking 1 leaves 3. A refusal takes
// nothing, but the refill is kept. An n above burst is always refused.
bool Rendezvous::take(bucket& b, double rate, double burst, base::MonoTime now, double n) {
  if (b.tokens < 0) {
    b.tokens = burst;
  } else {
    double dt = std::chrono::duration<double>(now - b.last).count();
    if (dt > 0) b.tokens = std::min(burst, b.tokens + dt * rate);
  }
  b.last = now;
  if (b.tokens < n) return false;
  b.tokens -= n;
  return true;
}

// ---- Publishing ---------------------------------------------------------

signaling::HostAdvertisement Rendezvous::buildAdLocked(const std::vector<profile::Endpoint>& eps,
                                                       const std::string& replyTo) const {
  signaling::HostAdvertisement ad;
  ad.RelayID = relay.cfg.ID;
  ad.UpdatedAt = relay.clk->UnixNow();
  ad.Endpoints = eps;
  ad.ReplyToKnockID = replyTo;
  ad.Health = relay.healthDigestLocked();
  return ad;
}

// Size is checked before anything is sent: an advertisement over the
// server's message limit loses its health digest, then endpoints.
base::Status Rendezvous::publishFitted(std::stop_token stop, signaling::Transport& t,
                                       const signaling::HostAdvertisement& ad) {
  auto fitted = signaling::FitHostAdvertisement(ad, std::nullopt);
  if (!fitted.ok()) return fitted.error();
  // Copied so that relay.mu is not held during the network call.
  std::vector<uint8_t> secret;
  {
    std::lock_guard<std::mutex> l(relay.mu);
    secret.assign(relay.secret.begin(), relay.secret.end());
  }
  return t.PublishHostAdvertisement(stop, secret, fitted->ad);
}

// Must be called without relay.mu held. The publish itself runs as a task of the run, so the
// caller does not wait for the server.
void Rendezvous::maybePublishHostAdAsync(bool force) {
  std::shared_ptr<signaling::Transport> t;
  {
    std::lock_guard<std::mutex> l(relay.mu);
    if (!relay.isRunning || !relay.runTasks || relay.diagnoseOnly) return;
    t = relay.signalTransport;
  }
  if (!t) return;
  // The transport's lock is taken with the relay's released.
  const signaling::TransportHealth h = t->Health();
  // A rate-limit back-off holds even a forced publish.
  if (h.backoff_until != base::MonoTime{} && h.backoff_until > base::MonoClock::now()) return;
  if (!force && !t->IsHealthy()) return;
  std::lock_guard<std::mutex> l(relay.mu);
  // The lock was released meanwhile: the run may have ended or the transport been replaced, and
  // the health read above would then belong to another one.
  if (!relay.isRunning || !relay.runTasks || relay.signalTransport != t) return;
  const std::vector<profile::Endpoint> eps = relay.currentProfile.Endpoints;
  if (eps.empty()) return;
  const std::string sig = EndpointSignature(eps);
  const std::string stable = StableSignature(eps, !relay.globalIPv6s.empty());
  const bool changed = sig != lastPublishedSig;
  const bool never = lastHostPublishAt == base::MonoTime{};
  const base::MonoTime now = relay.clk->Now();
  if (!force) {
    // Timed from the last attempt as well: a failing server is retried
    // at the routine pace, not at every refresh.
    const base::MonoTime last = std::max(lastHostPublishAt, lastPublishAttemptAt);
    if (!changed && !never && now - last < 15min) return;
    // Only the NAT port has changed, so a successful publish less than 5 min old is good enough:
    // going from port 4001 to 4002 after 2 min sends nothing yet.
    if (!never && !relay.globalIPv6s.empty() && stable == lastPublishedStableSig &&
        now - lastHostPublishAt < 5min)
      return;
    // The same list is already on its way. A changed list, or a forced call, may go out beside it.
    if (hostPublishInFlight && inFlightPublishSig == sig) return;
  }
  // Marked under the same lock as the checks, so a second caller cannot pass them before the task
  // starts.
  hostPublishInFlight = true;
  inFlightPublishSig = sig;
  lastPublishAttemptAt = now;
  signaling::HostAdvertisement ad = buildAdLocked(eps, "");
  // A routine refresh of an unchanged list stays out of the log unless it was forced.
  const bool logIt = force || changed || never;
  relay.spawnRunTaskLocked([this, t, ad = std::move(ad), sig, stable, logIt](std::stop_token st) {
    publishTask(st, t, ad, sig, stable, logIt);
  });
}

void Rendezvous::publishTask(std::stop_token stop, std::shared_ptr<signaling::Transport> t,
                             signaling::HostAdvertisement ad, std::string sig,
                             std::string stableSig, bool logIt) {
  base::Status st = publishFitted(stop, *t, ad);
  bool running;
  {
    std::lock_guard<std::mutex> l(relay.mu);
    // A later publish of another list may have taken over the mark; this task clears only its own,
    // or that list could be sent twice.
    if (hostPublishInFlight && inFlightPublishSig == sig) {
      hostPublishInFlight = false;
      inFlightPublishSig.clear();
    }
    running = relay.isRunning;
    // Records the list that was sent, not the present one: endpoints that changed during the send
    // still differ and go out next time. A result arriving after the run has ended is not
    // recorded.
    if (st.ok() && running) {
      lastPublishedSig = sig;
      lastPublishedStableSig = stableSig;
      lastHostPublishAt = relay.clk->Now();
    }
  }
  // A failed publish shows in the transport's status, not in the log.
  if (st.ok() && running && logIt)
    relay.appendLog("已向跨平台信令发布最新加密入口（" + std::to_string(ad.Endpoints.size()) + " 个）");
}

void Rendezvous::republish(bool force) {
  bool due = false;
  {
    std::lock_guard<std::mutex> l(relay.mu);
    if (!relay.signalTransport) return;
    // Timed from the last attempt, so a failing server is not hammered.
    base::MonoTime last = std::max(lastHostPublishAt, lastPublishAttemptAt);
    // No attempt so far counts as due, so the first publish does not wait for the interval.
    due = last == base::MonoTime{} || relay.clk->Now() - last >= kRepublishInterval;
  }
  // A due publish goes out as forced: it skips the health, signature and in-flight checks, but a
  // rate-limit back-off still holds it.
  maybePublishHostAdAsync(force || due);
}

std::string Rendezvous::signalingStateCode() const {
  std::shared_ptr<signaling::Transport> t;
  {
    std::lock_guard<std::mutex> l(relay.mu);
    t = relay.signalTransport;
  }
  // The shared pointer keeps the transport alive for the Health call, made after relay.mu is
  // released.
  if (!t) return "disabled";
  return std::string(signaling::SignalingStateCode(t->Health().state));
}

}  // namespace ombrix::relay
