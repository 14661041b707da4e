// The rendezvous's knocks and punch bursts: an accepted knock gets a reply
// with this relay's targets and, within the global limits, a burst of
// punches towards the phone's addresses; a phone heard from directly ends
// the punching towards it.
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
  // Nothing notifies this local condition variable and its predicate is constantly false, so only
  // the timeout or a stop request ends the wait. wait_for returns false either way, and the second
  // check tells the two apart.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(m);
  return !cv.wait_for(l, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace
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
      // The cap counts accepted targets, so entries that fail the checks below do not use it up.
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
  // NaN passes the first comparison, hence the isfinite test. Such a knock is ignored without
  // touching either counter.
  if (k.CreatedAt <= 0 || !std::isfinite(k.CreatedAt)) return;
  const double nowUnix = relay.clk->UnixNow();
  const double age = nowUnix - k.CreatedAt;
  const std::optional<base::Duration> off = clockOffset();
  // Two windows, and passing one is enough: under 300 s by the local clock, or under 120 s once
  // the known offset is taken off. With an age of 400 s and an offset of 390 s the corrected age
  // is 10 s, so the knock passes; 500 s with 370 s leaves 130 s and fails both.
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
      // A default MonoTime means no warning has been given yet. The choice is made under mu, and
      // the log line is written after mu is released.
      if (lastClockDropWarnAt == base::MonoTime{} || now - lastClockDropWarnAt > 30s) {
        lastClockDropWarnAt = now;
        logIt = true;
      }
    }
    if (logIt) {
      relay.appendLog("丢弃超时敲门（时间偏差约 " + std::to_string(RoundSeconds(age)) +
                      " 秒），请同步本机系统时间");
    } else {
      // The drop counter moved even though no line is logged, so observers are still told.
      relay.notifyChange(false);
    }
    return;
  }
  // Reached by accepted knocks only: the skew is tolerated but reported, at most once per 5
  // minutes.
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
  // The trimmed id is what gets measured, remembered and echoed, so added spaces do not turn a
  // replay into a new knock.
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
    // Tested before FirstSeen, so a knock that arrives outside a run is not remembered as handled.
    if (!relay.isRunning || !relay.runTasks) return;
    // Remembered for the whole acceptance window: a replay is not answered.
    if (!handledKnockIDs.FirstSeen(id, now)) return;
    knocksReceived++;
    stop = relay.runTasks->token();
    t = relay.signalTransport;
    // A refresh-mode knock refreshes the endpoints and the consoles. A plain
    // one refreshes the endpoints when no phone is connected and the last
    // refresh is over a minute old (the phone may be knocking because the
    // endpoints it has stopped working), one such refresh at a time. The
    // refresh runs in the reply task, so only with a transport.
    if (t && !relay.bindLoopbackOnly) {
      const auto& last = relay.endpoints.lastRefreshAt;
      if (refreshMode) {
        // The flag is tested and set under one hold of mu, so two streams calling at once cannot
        // both claim the plain refresh. A refresh-mode knock neither looks at the flag nor sets
        // it.
        doRefresh = true;
      } else if (relay.sessions.empty() && !knockRefreshRunning &&
                 (!last || now - *last > kKnockRefreshAge)) {
        doRefresh = true;
        knockRefreshRunning = true;
      }
    }
    // This copy is the list a plain reply sends at once; replyTask later compares the refreshed
    // list with it.
    endpoints = relay.currentProfile.Endpoints;
    targets = knockTargetsLocked(k.ClientEndpoints);
    burst = !targets.empty();
    // A refused burst counts as one here, while sendPunchRound counts single datagrams. The knock
    // still gets its reply.
    if (burst && !take(burstBucket, kPunchBurstsPerSec, kPunchBurstBurst, now)) {
      punchesRateLimited++;
      burst = false;
    }
  }
  std::string shown;
  // The text comes from the knock, so both the number of addresses and the length of each are
  // bounded before logging.
  for (size_t i = 0; i < k.ClientEndpoints.size() && i < signaling::kMaxKnockEndpoints; i++)
    shown += (i ? ", " : "") + base::SanitizeText(k.ClientEndpoints[i].DisplayAddress(), 64);
  if (k.ClientEndpoints.size() > signaling::kMaxKnockEndpoints) shown += ", …";
  std::string mode(base::Trim(k.Mode));
  relay.appendLog("收到手机打洞敲门 " + base::SanitizeText(id.substr(0, 8), 8) + "… [" +
                  (mode.empty() ? std::string("probe") : base::SanitizeText(mode, 16)) + "] → " +
                  shown);
  // Must run without mu, because it locks mu itself and std::mutex is not recursive. Round 0 is
  // sent inside this call, before the reply task is queued.
  if (burst) firePunchBurst(stop, id, targets);
  if (!t) return;
  std::lock_guard<std::mutex> l(relay.mu);
  const bool spawned =
      relay.spawnRunTaskLocked([this, t, id, endpoints, refreshMode, doRefresh](std::stop_token st) {
        replyTask(st, t, id, endpoints, refreshMode, doRefresh);
      });
  // replyTask would have released the claim. If it never runs, the flag has to be cleared here, or
  // later plain knocks could not refresh.
  if (!spawned && doRefresh && !refreshMode) knockRefreshRunning = false;
}

void Rendezvous::replyTask(std::stop_token stop, std::shared_ptr<signaling::Transport> t,
                           std::string knockID, std::vector<profile::Endpoint> endpoints,
                           bool refreshMode, bool doRefresh) {
  bool replied = false;
  // Takes mu to build the advertisement and again to record success, but not while sending. The
  // attempt time is set before the outcome is known, so failed sends count as attempts too.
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
  // A plain knock is answered at once with the known endpoints, and again below only if the list
  // has changed. Refresh mode skips this early reply and publishes once, at the end.
  if (!refreshMode && !endpoints.empty()) {
    publish(endpoints);
    replied = true;
  }
  // Placed before the stop check so that the claim is released even when the run is ending.
  if (doRefresh && !refreshMode) {
    if (!stop.stop_requested()) relay.refreshEndpoints(stop, false);
    std::lock_guard<std::mutex> l(relay.mu);
    knockRefreshRunning = false;
  }
  if (stop.stop_requested()) return;
  if (doRefresh && refreshMode) relay.RefreshNetworkAndConsoles(stop);
  std::vector<profile::Endpoint> now;
  {
    std::lock_guard<std::mutex> l(relay.mu);
    if (!relay.isRunning) return;
    now = relay.currentProfile.Endpoints;
  }
  if (now.empty()) return;
  // Without an early reply, because the list was empty then, the current list is sent even if
  // nothing else changed.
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
    // Clearing the map also ends the other bursts: their next round finds no entry and sends
    // nothing.
    if (activePunchTargets.size() > kMaxActivePunchKnocks) activePunchTargets.clear();
    activePunchTargets[knockID] = std::move(set);
  }
  // The entry has to be registered first, since the round looks its targets up in the map.
  sendPunchRound(knockID, targets, 0, false);
  std::lock_guard<std::mutex> l(relay.mu);
  // SleepFor watches a single token, so both stop signals are joined into one source. It is
  // declared before the two callbacks and therefore outlives them.
  relay.spawnRunTaskLocked([this, stop, knockID, targets](std::stop_token st) {
    std::stop_source both;
    std::stop_callback a(st, [&] { both.request_stop(); });
    std::stop_callback b(stop, [&] { both.request_stop(); });
    // Rounds 1 to 11 use waits 0 to 10, which is the whole array.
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
    // A missing entry means the burst was cancelled or cleared. The targets parameter alone does
    // not permit sending; the set in the map decides.
    if (it == activePunchTargets.end()) return;
    set = it->second;
    // The set was copied just above, so the last round still sends after its entry is gone.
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
    // Only public IPv4 targets get special treatment. In round 0 a TTL of 5 lets the datagram pass
    // a nearby NAT but expire before a more distant phone. From round 2 the neighbouring ports are
    // tried as well: 40000 also gets 40001 and 39999. The port checks keep the results within 1 to
    // 65535.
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
    // Sends are granted in list order until the bucket refuses. If it refuses the fifth of six,
    // four go out and two are counted as held back.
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
    // The payload is shared by the round, but each datagram is sealed under its own nonce. One
    // that fails to seal or send is skipped and not counted.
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
    // Dropping the emptied entry is what makes the next round of that burst return early.
    if (set.empty()) {
      it = activePunchTargets.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace ombrix::relay
