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

std::optional<signaling::IPv4Subnet> LANSubnet(const std::string& ip, const std::string& mask) {
  auto a = network::ParseIPv4(ip);
  if (!a) return std::nullopt;
  int prefix = 24;
  if (auto m = network::ParseIPv4(mask)) {
    uint32_t v = network::IPv4ToU32(*m);
    prefix = 0;
    while (prefix < 32 && (v & (0x80000000u >> prefix))) prefix++;
  }
  return signaling::IPv4Subnet{*a, prefix};
}

int64_t RoundSeconds(double s) { return static_cast<int64_t>(std::llround(s)); }

// Sleeps d unless stop is requested first; false when stopped.
bool SleepFor(std::stop_token stop, base::Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(m);
  return !cv.wait_for(l, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

Rendezvous::Rendezvous(RelayServer& r)
    : punchWaits{60ms, 90ms, 150ms, 250ms, 350ms, 450ms, 550ms, 650ms, 750ms, 850ms, 850ms},
      relay(r) {}

Rendezvous::~Rendezvous() { stopSignaling(); }

// ---- Lifecycle ----------------------------------------------------------

bool Rendezvous::startOrRestartSignaling() {
  std::lock_guard<std::mutex> lifecycle(signalLifecycleMu);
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
  auto group = std::make_shared<base::TaskGroup>();
  std::shared_ptr<signaling::Transport> t = relay.signalTransport;
  std::string id = relay.cfg.ID;
  std::vector<uint8_t> secret(relay.secret.begin(), relay.secret.end());
  // The subscription also ends with the run.
  std::stop_token runStop = relay.runTasks->token();
  group->Spawn([this, t, id, secret, runStop](std::stop_token st) {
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
  if (!raw || *raw > 1h || *raw < -1h) return std::nullopt;
  return raw;
}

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
  std::vector<uint8_t> secret;
  {
    std::lock_guard<std::mutex> l(relay.mu);
    secret.assign(relay.secret.begin(), relay.secret.end());
  }
  return t.PublishHostAdvertisement(stop, secret, fitted->ad);
}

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
    if (!never && !relay.globalIPv6s.empty() && stable == lastPublishedStableSig &&
        now - lastHostPublishAt < 5min)
      return;
    if (hostPublishInFlight && inFlightPublishSig == sig) return;
  }
  hostPublishInFlight = true;
  inFlightPublishSig = sig;
  lastPublishAttemptAt = now;
  signaling::HostAdvertisement ad = buildAdLocked(eps, "");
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
    if (hostPublishInFlight && inFlightPublishSig == sig) {
      hostPublishInFlight = false;
      inFlightPublishSig.clear();
    }
    running = relay.isRunning;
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
    due = last == base::MonoTime{} || relay.clk->Now() - last >= kRepublishInterval;
  }
  maybePublishHostAdAsync(force || due);
}

std::string Rendezvous::signalingStateCode() const {
  std::shared_ptr<signaling::Transport> t;
  {
    std::lock_guard<std::mutex> l(relay.mu);
    t = relay.signalTransport;
  }
  if (!t) return "disabled";
  return std::string(signaling::SignalingStateCode(t->Health().state));
}

// ---- Knocks ---------------------------------------------------------------

std::vector<signaling::KnockTarget> Rendezvous::knockTargetsLocked(
    const std::vector<profile::Endpoint>& endpoints) const {
  if (relay.bindLoopbackOnly) {
    // A loopback-only relay (self-test) can reach nothing else: it punches
    // loopback literals only, and only when loopback targets are allowed.
    std::vector<signaling::KnockTarget> out;
    if (!relay.allowLoopback) return out;
    std::set<network::UDPEndpoint> seen;
    for (const profile::Endpoint& e : endpoints) {
      if (out.size() >= signaling::kMaxKnockEndpoints) break;
      auto ip = network::IPAddr::Parse(base::Trim(e.Host));
      if (!ip || e.Port == 0 || !ip->Unmap().IsLoopback()) continue;
      network::UDPEndpoint a(ip->Unmap(), e.Port);
      if (!seen.insert(a).second) continue;
      profile::Endpoint c = e;
      c.Host = a.ip.ToString();
      out.push_back({c, a});
    }
    return out;
  }
  return signaling::FilterKnockEndpoints(endpoints, LANSubnet(relay.lanIPv4, relay.lanNetmask));
}

void Rendezvous::handleIncomingKnock(const signaling::KnockPayload& k) {
  if (k.CreatedAt <= 0 || !std::isfinite(k.CreatedAt)) return;
  const double nowUnix = relay.clk->UnixNow();
  const double age = nowUnix - k.CreatedAt;
  const std::optional<base::Duration> off = clockOffset();
  bool accept = std::fabs(age) < 300;
  if (off) {
    const double corrected = (nowUnix - std::chrono::duration<double>(*off).count()) - k.CreatedAt;
    if (std::fabs(corrected) < 120) accept = true;
  }
  const base::MonoTime now = relay.clk->Now();
  if (!accept) {
    bool logIt = false;
    {
      std::lock_guard<std::mutex> l(relay.mu);
      knocksDroppedClock++;
      if (lastClockDropWarnAt == base::MonoTime{} || now - lastClockDropWarnAt > 30s) {
        lastClockDropWarnAt = now;
        logIt = true;
      }
    }
    if (logIt) {
      relay.appendLog("丢弃超时敲门（时间偏差约 " + std::to_string(RoundSeconds(age)) +
                      " 秒），请同步本机系统时间");
    } else {
      relay.notifyChange(false);
    }
    return;
  }
  if (std::fabs(age) > 45) {
    bool logIt = false;
    {
      std::lock_guard<std::mutex> l(relay.mu);
      if (lastClockSkewWarnAt == base::MonoTime{} || now - lastClockSkewWarnAt >= 5min) {
        lastClockSkewWarnAt = now;
        logIt = true;
      }
    }
    if (logIt)
      relay.appendLog("检测到本机系统时间偏差约 " + std::to_string(RoundSeconds(age)) +
                      " 秒（已自动兼容放行，建议同步系统时间）");
  }
  const std::string id(base::Trim(k.KnockID));
  if (id.empty() || id.size() > kMaxKnockIDBytes) return;
  const bool refreshMode = base::ToLower(base::Trim(k.Mode)) == "refresh";

  std::stop_token stop;
  std::shared_ptr<signaling::Transport> t;
  std::vector<profile::Endpoint> endpoints;
  std::vector<signaling::KnockTarget> targets;
  bool doRefresh = false;
  bool burst = false;
  {
    std::lock_guard<std::mutex> l(relay.mu);
    if (!relay.isRunning || !relay.runTasks) return;
    // Remembered for the whole acceptance window: a replay is not answered.
    if (!handledKnockIDs.FirstSeen(id, now)) return;
    knocksReceived++;
    // Refreshing on a knock's behalf is limited to the explicit refresh mode.
    doRefresh = !relay.bindLoopbackOnly && refreshMode;
    stop = relay.runTasks->token();
    t = relay.signalTransport;
    endpoints = relay.currentProfile.Endpoints;
    targets = knockTargetsLocked(k.ClientEndpoints);
    burst = !targets.empty();
    if (burst && !take(burstBucket, kPunchBurstsPerSec, kPunchBurstBurst, now)) {
      punchesRateLimited++;
      burst = false;
    }
  }
  std::string shown;
  for (size_t i = 0; i < k.ClientEndpoints.size() && i < signaling::kMaxKnockEndpoints; i++)
    shown += (i ? ", " : "") + base::SanitizeText(k.ClientEndpoints[i].DisplayAddress(), 64);
  if (k.ClientEndpoints.size() > signaling::kMaxKnockEndpoints) shown += ", …";
  std::string mode(base::Trim(k.Mode));
  relay.appendLog("收到手机打洞敲门 " + base::SanitizeText(id.substr(0, 8), 8) + "… [" +
                  (mode.empty() ? std::string("probe") : base::SanitizeText(mode, 16)) + "] → " +
                  shown);
  if (burst) firePunchBurst(stop, id, targets);
  if (!t) return;
  std::lock_guard<std::mutex> l(relay.mu);
  relay.spawnRunTaskLocked([this, t, id, endpoints, refreshMode, doRefresh](std::stop_token st) {
    replyTask(st, t, id, endpoints, refreshMode, doRefresh);
  });
}

void Rendezvous::replyTask(std::stop_token stop, std::shared_ptr<signaling::Transport> t,
                           std::string knockID, std::vector<profile::Endpoint> endpoints,
                           bool refreshMode, bool doRefresh) {
  bool replied = false;
  auto publish = [&](const std::vector<profile::Endpoint>& eps) {
    signaling::HostAdvertisement ad;
    {
      std::lock_guard<std::mutex> l(relay.mu);
      ad = buildAdLocked(eps, knockID);
      lastPublishAttemptAt = relay.clk->Now();
    }
    if (publishFitted(stop, *t, ad).ok()) {
      std::lock_guard<std::mutex> l(relay.mu);
      lastHostPublishAt = relay.clk->Now();
    }
  };
  if (!refreshMode && !endpoints.empty()) {
    publish(endpoints);
    replied = true;
  }
  if (stop.stop_requested()) return;
  if (doRefresh) relay.RefreshNetworkAndConsoles(stop);
  std::vector<profile::Endpoint> now;
  {
    std::lock_guard<std::mutex> l(relay.mu);
    if (!relay.isRunning) return;
    now = relay.currentProfile.Endpoints;
  }
  if (now.empty()) return;
  if (!refreshMode && replied && now == endpoints) return;
  publish(now);
}

// ---- Punching -------------------------------------------------------------

void Rendezvous::firePunchBurst(std::stop_token stop, const std::string& knockID,
                                const std::vector<signaling::KnockTarget>& targets) {
  if (targets.empty()) return;
  std::set<std::string> set;
  for (const signaling::KnockTarget& tg : targets) set.insert(tg.address.ToString());
  {
    std::lock_guard<std::mutex> l(relay.mu);
    if (activePunchTargets.size() > kMaxActivePunchKnocks) activePunchTargets.clear();
    activePunchTargets[knockID] = std::move(set);
  }
  sendPunchRound(knockID, targets, 0, false);
  std::lock_guard<std::mutex> l(relay.mu);
  relay.spawnRunTaskLocked([this, stop, knockID, targets](std::stop_token st) {
    std::stop_source both;
    std::stop_callback a(st, [&] { both.request_stop(); });
    std::stop_callback b(stop, [&] { both.request_stop(); });
    for (int round = 1; round < kPunchRounds; round++) {
      if (!SleepFor(both.get_token(), punchWaits[round - 1])) return;
      sendPunchRound(knockID, targets, round, round == kPunchRounds - 1);
    }
  });
}

void Rendezvous::sendPunchRound(const std::string& knockID,
                                const std::vector<signaling::KnockTarget>& targets, int round,
                                bool last) {
  std::set<std::string> set;
  RelaySocketPtr v4;
  std::vector<RelaySocketPtr> v6;
  bool loopbackOnly = false;
  std::shared_ptr<const protocol::AEAD> aead;
  protocol::Status status;
  {
    std::lock_guard<std::mutex> l(relay.mu);
    if (!relay.isRunning) return;
    auto it = activePunchTargets.find(knockID);
    if (it == activePunchTargets.end()) return;
    set = it->second;
    if (last) activePunchTargets.erase(it);
    if (set.empty()) return;
    v4 = relay.ipv4Sock;
    for (const auto& [a, s] : relay.ipv6Socks) v6.push_back(s);
    loopbackOnly = relay.bindLoopbackOnly;
    aead = relay.pskAEAD;
    status = relay.statusLocked();
  }
  const std::vector<uint8_t> payload = protocol::EncodePunch(knockID, status, kPunchMaxDatagram);
  struct planned {
    RelaySocketPtr sock;
    network::UDPEndpoint to;
    int ttl = 0;
  };
  std::vector<planned> sends;
  for (const signaling::KnockTarget& tg : targets) {
    if (!set.count(tg.address.ToString())) continue;
    const network::UDPEndpoint& a = tg.address;
    if (a.is_v6()) {
      for (const RelaySocketPtr& s : v6) sends.push_back({s, a, 0});
      continue;
    }
    if (!v4) continue;
    const bool isPublic = !loopbackOnly && !network::IsNonPublicIPv4(a.ip);
    sends.push_back({v4, a, isPublic && round == 0 ? 5 : 0});
    if (isPublic && round >= 2) {
      if (a.port < 65535) sends.push_back({v4, network::UDPEndpoint(a.ip, a.port + 1), 0});
      if (a.port >= 2) sends.push_back({v4, network::UDPEndpoint(a.ip, a.port - 1), 0});
    }
  }
  // The global punch budget across all knocks.
  size_t allowed = 0;
  {
    std::lock_guard<std::mutex> l(relay.mu);
    const base::MonoTime now = relay.clk->Now();
    for (size_t i = 0; i < sends.size(); i++) {
      if (!take(datagramBucket, kPunchDatagramsPerSec, kPunchDatagramBurst, now)) break;
      allowed++;
    }
    punchesRateLimited += sends.size() - allowed;
  }
  uint64_t sent = 0;
  for (size_t i = 0; i < allowed; i++) {
    const planned& p = sends[i];
    auto sealed = protocol::SealWithAEAD(protocol::kTypePunch, 0, protocol::RandomNonceCounter(true),
                                         payload, aead.get());
    if (!sealed.ok()) continue;
    bool ok = p.ttl > 0 ? p.sock->sendWithTTL(*sealed, p.to, p.ttl) : p.sock->send(*sealed, p.to);
    if (ok) sent++;
  }
  if (sent == 0) return;
  {
    std::lock_guard<std::mutex> l(relay.mu);
    punchesSent += sent;
  }
  relay.notifyChange(false);
}

void Rendezvous::cancelActivePunchesLocked(const network::UDPEndpoint& addr) {
  if (activePunchTargets.empty()) return;
  const std::string text = addr.ToString();
  for (auto it = activePunchTargets.begin(); it != activePunchTargets.end();) {
    std::set<std::string>& set = it->second;
    if (!set.erase(text) && addr.is_v4()) {
      for (auto t = set.begin(); t != set.end();) {
        auto e = network::UDPEndpoint::Parse(*t);
        if (e && e->ip == addr.ip && std::abs(int(e->port) - int(addr.port)) <= 1) {
          t = set.erase(t);
        } else {
          ++t;
        }
      }
    }
    if (set.empty()) {
      it = activePunchTargets.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace ombrix::relay
