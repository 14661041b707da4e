// The console owner: the relay's list of LAN consoles, filled by quick
// probes of known consoles, full scans of the LAN subnet and an optional
// static address list, merged without losing a console that is being woken;
// the scan cadence of a run and the console-list scan; the short follow-up
// after a wake request that reports the console the moment it turns ready.
#include "relay/console_discovery.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "discovery/discovery.h"
#include "network/addr.h"
#include "network/interfaces.h"
#include "relay/relay_socket.h"
#include "relay/server.h"

namespace ombrix::relay {
namespace {

using discovery::ConsoleInfo;
using discovery::HostState;
using ConsoleList = std::vector<ConsoleInfo>;

// Sleep between two looks of scanLoop when the scanPoll hook is not positive. A scan that falls
// due is noticed at the next look, so it starts up to one poll late.
constexpr base::Duration kDefaultScanPoll = std::chrono::milliseconds(250);

// An IPv4 address from outside text: a strict dotted quad, or the
// IPv4-mapped IPv6 form. Nothing else (no octal, hex or short forms).
std::optional<network::IPv4Bytes> strictIPv4(std::string_view text) {
  if (auto v4 = network::ParseIPv4(text)) return v4;
  auto a = network::IPAddr::Parse(text);
  if (!a) return std::nullopt;
  network::IPAddr u = a->Unmap();
  if (!u.is_v4()) return std::nullopt;
  return u.v4();
}

// An unset variable and a blank one both come back as an empty string, so callers test only
// empty().
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? base::Trim(v) : std::string();
}

// scan() compares this text, once dumped, with the text scanForConsoleList stored. Both sides must
// be built here, or an unchanged list would look changed.
base::OrderedJson listJson(const ConsoleList& v) {
  base::OrderedJson j = base::OrderedJson::array();
  for (const ConsoleInfo& c : v) j.push_back(discovery::ToJson(c));
  return j;
}

// Compares the address text, not the parsed address, so both sides must use the same dotted
// spelling.
bool containsIP(const ConsoleList& hosts, const std::string& ip) {
  for (const ConsoleInfo& c : hosts) {
    if (c.IP == ip) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> ParseStaticConsoleIPs(const std::vector<std::string>& texts, bool allowLoopback) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& text : texts) {
    size_t i = 0;
    while (i <= text.size()) {
      size_t j = text.find_first_of("\t\r\n ,;", i);
      if (j == std::string::npos) j = text.size();
      const std::string piece = base::Trim(std::string_view(text).substr(i, j - i));
      // Advance before the checks below: each of their continue statements would otherwise repeat
      // the same piece forever.
      i = j + 1;
      if (piece.empty()) continue;
      auto v4 = strictIPv4(piece);
      if (!v4) continue;
      const std::string dotted = network::FormatIPv4(*v4);
      if (!network::IsPrivateLANIPv4(dotted, allowLoopback)) continue;
      // Duplicates are found on the formatted address, so a dotted address and its IPv4-mapped
      // IPv6 form count as one.
      if (seen.insert(dotted).second) out.push_back(dotted);
    }
  }
  return out;
}

// The first source that holds text decides, even if none of its entries survives parsing: a
// non-empty option list is never topped up from the environment. Explicit options also apply in
// loopback-only mode, where the environment is ignored.
std::vector<std::string> resolveStaticConsoleIPs(const RelayOptions& opts) {
  if (!opts.StaticPS5IPs.empty()) return ParseStaticConsoleIPs(opts.StaticPS5IPs, opts.AllowLoopback);
  if (opts.BindLoopbackOnly) return {};
  std::string v = envTrimmed("OMBRIX_PS5_IPS");
  if (v.empty()) v = envTrimmed("OMBRIX_PS5_IP");
  if (v.empty()) return {};
  return ParseStaticConsoleIPs({v}, opts.AllowLoopback);
}

bool sameIPv4Subnet(const std::string& a, const std::string& netmask, const std::string& b) {
  auto pa = strictIPv4(a), pb = strictIPv4(b);
  if (!pa || !pb) return false;
  auto pm = network::ParseIPv4(netmask);
  const network::IPv4Bytes m = pm ? *pm : network::IPv4Bytes{255, 255, 255, 0};
  for (int i = 0; i < 4; i++) {
    if (((*pa)[i] & m[i]) != ((*pb)[i] & m[i])) return false;
  }
  return true;
}

localBindTarget resolveLocalBindForTarget(const std::string& lanIP, const std::string& lanNetmask,
                                          const std::string& lanIface, const std::string& target,
                                          bool loopbackOnly, const std::string& forcedIface) {
  if (loopbackOnly) return {"127.0.0.1", ""};
  // A forced interface wins over the subnet test, so even a target outside the LAN subnet is bound
  // to the LAN address. Without one, such a target gets the empty result below and the system
  // picks the route.
  if (!lanIP.empty() && (!forcedIface.empty() || sameIPv4Subnet(lanIP, lanNetmask, target))) {
    return {lanIP, lanIface};
  }
  return {};
}

localBindTarget resolveLocalBindForTarget(const std::string& lanIP, const std::string& lanNetmask,
                                          const std::string& lanIface, const std::string& target,
                                          bool loopbackOnly) {
  return resolveLocalBindForTarget(lanIP, lanNetmask, lanIface, target, loopbackOnly,
                                   loopbackOnly ? std::string() : network::ConfiguredBindInterface());
}

std::vector<discovery::ConsoleInfo> mergeScannedConsoles(const ConsoleList& a, const ConsoleList& b) {
  // This shortcut returns a exactly as it came, neither sorted nor freed of duplicates.
  if (b.empty()) return a;
  std::map<std::string, ConsoleInfo> table;
  auto add = [&table](const ConsoleInfo& c) {
    // A record with an address and one with only a host id get different keys, so they stay two
    // entries even for the same console. A record with neither is dropped.
    std::string key = c.IP;
    if (key.empty()) key = base::ToLower(c.HostID);
    if (key.empty()) return;
    auto it = table.find(key);
    if (it == table.end()) {
      table.emplace(key, c);
      return;
    }
    // Ready is sticky within one merge: ready then standby keeps the ready record, while standby
    // then ready, or ready then ready, takes the later one.
    if (it->second.State == HostState::kReady && c.State != HostState::kReady) return;
    it->second = c;
  };
  for (const ConsoleInfo& c : a) add(c);
  for (const ConsoleInfo& c : b) add(c);
  ConsoleList out;
  out.reserve(table.size());
  for (auto& [k, c] : table) out.push_back(std::move(c));
  std::stable_sort(out.begin(), out.end(), [](const ConsoleInfo& x, const ConsoleInfo& y) {
    return discovery::IPSortKey(x.IP) < discovery::IPSortKey(y.IP);
  });
  return out;
}

// The interval bound is inclusive: with 10 s, a last start exactly 10 s ago is due. No recorded
// start means due at once.
bool consoleScanDue(const scanCadenceInputs& in) {
  if (!in.running || in.streamOpen || in.scanning) return false;
  return !in.sinceLastStart || *in.sinceLastStart >= in.interval;
}

// ---------------------------------------------------------------------------
// The owner.

std::optional<network::LANInfo> ConsoleDiscovery::activeLAN() const {
  return hooks_.activeLAN ? hooks_.activeLAN() : network::ActiveLANIPv4();
}

std::string ConsoleDiscovery::forcedInterface() const {
  return hooks_.forcedInterface ? hooks_.forcedInterface() : network::ConfiguredBindInterface();
}

void ConsoleDiscovery::scan(bool full, std::stop_token stop) {
  const base::Clock& clk = host_.consoleClock();
  const base::MonoTime started = clk.Now();
  {
    std::lock_guard<std::mutex> t(timesMu_);
    // Recorded before any early return, so a scan that finds no network still counts as a start
    // and the cadence waits a full interval before the next try. The running scans are counted,
    // not flagged, because nothing here keeps two scans from overlapping.
    lastStart_ = started;
    scansRunning_++;
  }
  // Whatever way the scan ends, it counts as the last one.
  struct scanDone {
    ConsoleDiscovery& d;
    const base::Clock& clk;
    ~scanDone() {
      std::lock_guard<std::mutex> t(d.timesMu_);
      d.lastEnd_ = clk.Now();
      d.scansRunning_--;
    }
  } done{*this, clk};

  std::vector<std::string> statics;
  std::vector<std::string> candidates;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A default token can never be stopped, so it is swapped for the run's token here. While no
    // run is active that token is empty too, and the scan then runs to its end.
    if (!stop.stop_possible()) stop = host_.consoleRunTokenLocked();
    statics = host_.consoleStaticIPsLocked();
  }
  const std::optional<network::LANInfo> lan = activeLAN();
  if (!lan && statics.empty()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    std::set<std::string> seen;
    if (!full) {
      for (const ConsoleInfo& c : tracker_.list()) {
        if (!c.IP.empty() && seen.insert(c.IP).second) candidates.push_back(c.IP);
      }
    }
    for (const std::string& s : statics) {
      if (seen.insert(s).second) candidates.push_back(s);
    }
  }

  auto probe = [this, &stop](const discovery::Scanner& sc, const std::vector<std::string>& ips) {
    if (hooks_.probeIPs) return hooks_.probeIPs(sc, ips, stop);
    return sc.ProbeIPs(ips, stop);
  };
  discovery::Scanner plain = discovery::StandardRelayScanner();
  if (hooks_.probePort != 0) plain.Port = hooks_.probePort;

  ConsoleList result;
  bool failed = false;
  // Looks at result at the moment of the call, so the second use below skips the addresses that
  // the first one has just found.
  auto missingStatics = [&statics, &result](auto&& keep) {
    std::vector<std::string> out;
    for (const std::string& s : statics) {
      if (!containsIP(result, s) && keep(s)) out.push_back(s);
    }
    return out;
  };
  // An extra probe that fails or finds nothing changes nothing. One that finds a console also
  // clears an earlier failure, so a static console that answers is stored even when the subnet
  // scan could not run.
  auto mergeFound = [&](const discovery::Scanner& sc, const std::vector<std::string>& ips) {
    if (ips.empty()) return;
    auto r = probe(sc, ips);
    if (r.ok() && !r.value().empty()) {
      result = mergeScannedConsoles(result, r.value());
      failed = false;
    }
  };

  if (lan) {
    discovery::Scanner sc = plain;
    sc.SourceIP = lan->IP;
    sc.Interface = lan->Interface;
    // The quick pass is enough as soon as one candidate answers. If none does, or the probe fails,
    // the subnet scan below takes over and its outcome replaces both result and failed.
    if (!full && !candidates.empty()) {
      auto r = probe(sc, candidates);
      failed = !r.ok();
      if (r.ok()) result = std::move(r.value());
    }
    if (result.empty() || full) {
      // The LAN's real subnet (lan address AND netmask), never more than the
      // /24 holding the LAN address; the relay's own address left out.
      const std::set<std::string> exclude{lan->IP};
      auto r = hooks_.scanLANSubnet ? hooks_.scanLANSubnet(sc, lan->IP, lan->Netmask, exclude, stop)
                                    : sc.ScanLANSubnet(lan->IP, lan->Netmask, exclude, stop);
      failed = !r.ok();
      result = r.ok() ? std::move(r.value()) : ConsoleList{};
    }
    mergeFound(sc, missingStatics([](const std::string&) { return true; }));
    if (forcedInterface().empty()) {
      // Consoles outside the LAN subnet: once more with plain routing.
      mergeFound(plain, missingStatics([&lan](const std::string& s) { return !lan->SubnetContains(s); }));
    }
  } else {
    // statics cannot be empty here: the case of no LAN and no static address returned earlier.
    auto r = probe(plain, statics);
    failed = !r.ok();
    if (r.ok()) result = std::move(r.value());
  }
  // A probe that could not open its socket, or a scan cut short by the end
  // of the run, leaves the list as it was.
  if (failed || stop.stop_requested()) return;

  // Phones that asked for the list since this scan began get the new one
  // when it changed (sent with no lock held).
  std::vector<std::pair<std::function<void(std::span<const uint8_t>)>, std::string>> lists;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Read again because the probes took time; both the tracker update and the age of the waiting
    // requests need the present time, not the scan's start.
    const base::MonoTime now = clk.Now();
    tracker_.replaceAfterScan(std::move(result), now);
    host_.consolesChangedLocked();
    if (!watchers_.empty()) {
      const std::string after = base::DumpJson(listJson(tracker_.list()));
      std::erase_if(watchers_, [&](listWatcher& w) {
        if (now - w.since > kListWatch) return true;
        if (w.since > started) return false;  // asked after this scan began: the next one
        // An unchanged list sends nothing, yet the request is still removed as served. The
        // callback is moved out because its entry is erased right after.
        if (w.before != after) lists.emplace_back(std::move(w.send), after);
        return true;
      });
    }
  }
  for (auto& [send, text] : lists) {
    // The bytes belong to lists and go away when this function returns, so a callback that needs
    // them later must copy them.
    send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
}

void ConsoleDiscovery::mergeDiscovered(const discovery::ConsoleInfo& c) {
  {
    std::lock_guard<std::mutex> l(mu_);
    tracker_.merge(c);
    host_.consolesChangedLocked();
  }
  // The host expects this call without the relay's lock, so the block above ends first; by then
  // the tracker already holds the new record.
  host_.consoleNotifyChanged();
}

void ConsoleDiscovery::handlePostWake(const std::string& ipText, const std::string& hostIDText) {
  // The address comes from a phone request: only its strictly parsed form
  // is stored, probed and logged.
  auto v4 = strictIPv4(base::Trim(ipText));
  if (!v4) return;
  const std::string ip = network::FormatIPv4(*v4);
  const std::string hostID = base::Trim(hostIDText);
  const base::Clock& clk = host_.consoleClock();

  // This source both stops the follow-up and serves as its identity: the tracker is asked by this
  // pointer whether the follow-up is still the current one.
  auto mine = std::make_shared<std::stop_source>();
  std::shared_ptr<std::stop_source> previous;
  {
    std::lock_guard<std::mutex> l(mu_);
    const std::stop_token run = host_.consoleRunTokenLocked();
    if (!host_.consoleRunActiveLocked() || host_.consoleLoopbackOnly() || !run.stop_possible() ||
        run.stop_requested()) {
      return;
    }
    tracker_.setWakeDeadline(ip, hostID, clk.Now() + kWakeDeadline);
    previous = tracker_.startFollowUp(mine);
  }
  // request_stop runs registered callbacks on this thread, and consoleLog must be called unlocked,
  // so both come after the lock is released. Another wake can slip into that gap, hence the
  // isFollowUp check before the task is spawned.
  if (previous) previous->request_stop();
  host_.consoleLog("已向 " + ip + " 发出唤醒包，正在跟踪开机状态…");

  auto followUp = [this, mine, ip, hostID](std::stop_token runStop) {
    // The follow-up ends with the run or when a newer wake replaces it.
    std::stop_callback onRunStop(runStop, [mine] { mine->request_stop(); });
    const std::stop_token stop = mine->get_token();
    auto finish = [this, &mine] {
      mine->request_stop();
      std::lock_guard<std::mutex> l(mu_);
      tracker_.endFollowUp(mine);
    };
    // The default waits put the probes at about 4, 8, 13, 19 and 26 s. With up to 1 s of
    // collection each, the last ends near 31 s, inside the 35 s wake deadline that keeps the
    // console listed.
    for (const base::Duration wait : hooks_.postWakeWaits) {
      if (!sleepWithContext(stop, wait)) return finish();
      std::vector<std::string> statics;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!host_.consoleRunActiveLocked() || host_.consoleLoopbackOnly()) return finish();
        statics = host_.consoleStaticIPsLocked();
      }
      const std::optional<network::LANInfo> lan = activeLAN();
      // A missing network uses up this wait but does not end the follow-up; the next round looks
      // at the interfaces again.
      if (!lan && statics.empty()) continue;
      discovery::Scanner sc = discovery::StandardRelayScanner();
      sc.Timeout = hooks_.postWakeProbeTimeout > base::Duration::zero() ? hooks_.postWakeProbeTimeout
                                                                       : std::chrono::seconds(1);
      sc.Attempts = 1;
      if (hooks_.probePort != 0) sc.Port = hooks_.probePort;
      if (lan) {
        const localBindTarget b =
            resolveLocalBindForTarget(lan->IP, lan->Netmask, lan->Interface, ip, false, forcedInterface());
        sc.SourceIP = b.sourceIP;
        sc.Interface = b.iface;
      }
      auto r = hooks_.probeIPs ? hooks_.probeIPs(sc, {ip}, stop) : sc.ProbeIPs({ip}, stop);
      // Checked before the answer is used, so a follow-up that was replaced or whose run ended
      // during the probe does not merge its result.
      if (stop.stop_requested()) return finish();
      if (!r.ok() || r.value().empty()) continue;
      const ConsoleInfo found = r.value().front();
      // An answer that is not ready yet is merged too, so the list shows the console's present
      // state while the remaining waits go on.
      mergeDiscovered(found);
      if (found.State == HostState::kReady) {
        {
          std::lock_guard<std::mutex> l(mu_);
          // The host id from the wake request is preferred, because the deadline was set under it;
          // the answer's id only fills in when the request had none.
          tracker_.clearWakeDeadline(ip, hostID.empty() ? found.HostID : hostID);
        }
        host_.consoleLog("主机 " + found.Name + " 已开机就绪");
        return finish();
      }
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      // Every wait passed without a ready answer, so the deadline is lifted now instead of
      // protecting the entry until it expires.
      tracker_.clearWakeDeadline(ip, hostID);
    }
    finish();
  };

  std::lock_guard<std::mutex> l(mu_);
  if (!tracker_.isFollowUp(mine)) return;  // replaced or stopped meanwhile
  // Check and spawn happen under one lock, so no newer wake can come between them. If no task
  // starts, the registration is taken back, as no task would ever end it.
  if (!host_.consoleSpawnLocked(followUp)) tracker_.endFollowUp(mine);
}

bool ConsoleDiscovery::scanForConsoleList(const void* key,
                                          std::function<void(std::span<const uint8_t>)> sendList) {
  std::lock_guard<std::mutex> l(mu_);
  if (!host_.consoleRunActiveLocked() || host_.consoleLoopbackOnly() || host_.consoleStreamOpenLocked()) {
    return false;
  }
  const base::MonoTime now = host_.consoleClock().Now();
  std::erase_if(watchers_, [&](const listWatcher& w) { return w.key == key || now - w.since > kListWatch; });
  if (watchers_.size() >= kMaxListWatchers) watchers_.erase(watchers_.begin());  // the oldest
  // The request is queued before any decision to scan, so a false return further down still leaves
  // it waiting for the cadence. The time and the list text are taken under the same lock that
  // guards scan()'s store, so no update falls between them.
  watchers_.push_back({key, now, base::DumpJson(listJson(tracker_.list())), std::move(sendList)});
  if (!claimListScan(now)) return false;
  const bool spawned = host_.consoleSpawnLocked([this](std::stop_token stop) {
    scanUnlessStreaming(stop);  // the whole subnet: a console that just came on
    releaseListScan();
  });
  // The task normally gives the claim back, also when a stream kept it from scanning. Without a
  // task it must be returned here, or no later list request could scan.
  if (!spawned) releaseListScan();
  return spawned;
}

bool ConsoleDiscovery::cadenceTick(std::stop_token stop) {
  scanCadenceInputs in;
  in.interval = interval_;
  {
    std::lock_guard<std::mutex> l(mu_);
    in.running = host_.consoleRunActiveLocked();
    in.streamOpen = host_.consoleStreamOpenLocked();
  }
  {
    std::lock_guard<std::mutex> t(timesMu_);
    in.scanning = scansRunning_ > 0;
    // Counted from the last scan's start, and never from before the run's
    // scan task began (the run's own first scan is the start's).
    std::optional<base::MonoTime> from = lastStart_;
    // If the previous run last scanned at 100 s and this run's task began at 103 s, counting
    // starts at 103 s and a 10 s interval makes the first cadence scan due at 113 s.
    if (loopBegan_ && (!from || *from < *loopBegan_)) from = loopBegan_;
    if (from) in.sinceLastStart = host_.consoleClock().Now() - *from;
  }
  if (!consoleScanDue(in)) return false;
  scanUnlessStreaming(stop);
  return true;
}

void ConsoleDiscovery::streamOpeningLocked() {
  // The callbacks run right here with the relay's lock held, so none of them may take that lock.
  // The fresh source that follows is needed because a fired one stays fired and would stop every
  // later scan at birth.
  yield_->request_stop();
  yield_ = std::make_shared<std::stop_source>();
}

void ConsoleDiscovery::scanUnlessStreaming(std::stop_token stop) {
  std::shared_ptr<std::stop_source> yield;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (host_.consoleStreamOpenLocked()) return;
    if (!stop.stop_possible()) stop = host_.consoleRunTokenLocked();
    // Copied under the same lock as the stream check: a stream either was seen open above or opens
    // later and fires this very source.
    yield = yield_;
  }
  // A stream that opened since the look above has fired yield already: the
  // callback below then stops the scan before its first datagram.
  std::stop_source mine;
  std::stop_callback onStop(stop, [&mine] { mine.request_stop(); });
  std::stop_callback onStream(yield->get_token(), [&mine] { mine.request_stop(); });
  scan(true, mine.get_token());
}

void ConsoleDiscovery::scanLoop(std::stop_token stop) {
  const base::Duration poll = hooks_.scanPoll > base::Duration::zero() ? hooks_.scanPoll : kDefaultScanPoll;
  {
    std::lock_guard<std::mutex> t(timesMu_);
    loopBegan_ = host_.consoleClock().Now();
  }
  // The task paces itself by sleeping and decides with the relay's clock
  // (virtual in tests), so a run's scans follow that clock.
  while (sleepWithContext(stop, poll)) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Ends the task when the run is no longer active, even if its token has not been stopped
      // yet.
      if (!host_.consoleRunActiveLocked()) return;
    }
    (void)cadenceTick(stop);
  }
}

std::optional<base::MonoTime> ConsoleDiscovery::lastScan() const {
  std::lock_guard<std::mutex> t(timesMu_);
  return lastEnd_;
}

bool ConsoleDiscovery::claimListScan(base::MonoTime now) {
  // May be taken while the relay's lock is held, as scanForConsoleList does. The reverse order
  // must not occur: code holding this lock must not take the relay's.
  std::lock_guard<std::mutex> t(timesMu_);
  // Age counts from the last scan's end, unlike the cadence, which counts from the start. A scan
  // that ended exactly 10 s ago is still fresh enough and the claim is refused.
  if (listScanRunning_ || (lastEnd_ && now - *lastEnd_ <= kListScanAge)) return false;
  listScanRunning_ = true;
  return true;
}

void ConsoleDiscovery::releaseListScan() {
  std::lock_guard<std::mutex> t(timesMu_);
  listScanRunning_ = false;
}

}  // namespace ombrix::relay
