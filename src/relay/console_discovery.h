// The console owner: how the relay finds the consoles of the home LAN and
// keeps its list (the ConsoleTracker) fresh.
//   - scan: quick probes of known consoles, full scans of the LAN subnet and
//     the static address list, merged without losing a console being woken;
//   - the scan cadence of a run: a full scan at start, then one every 10 s
//     while no console stream is open (with or without phone sessions);
//     while a stream is open no discovery datagram leaves the relay;
//   - the console-list scan: a phone's list request scans at once when the
//     last scan is older than 10 s (else the cadence's next scan serves it);
//     when that scan changed the list the phone gets a second list;
//   - the post-wake follow-up that reports a woken console once it is ready.
// It reaches the relay only through ConsoleHost. The tracker, the phones
// waiting for a list and the host's ...Locked calls are guarded by the
// relay's lock (taken here around each read and store, never across a
// probe or a send); the scan times have a leaf lock of their own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "discovery/console_info.h"
#include "discovery/discovery.h"
#include "network/interfaces.h"
#include "relay/console_tracker.h"

namespace ombrix::relay {

struct RelayOptions;

// How long a woken console is kept in the list without answering.
inline constexpr base::Duration kWakeDeadline = std::chrono::seconds(35);
// A run scans the whole subnet this often while no console stream is open:
// a console that comes on is listed within this plus one scan (about 1.6 s).
inline constexpr base::Duration kConsoleScanInterval = std::chrono::seconds(10);
// A console-list request scans at once when the last scan is older.
inline constexpr base::Duration kListScanAge = std::chrono::seconds(10);
// How long a console-list request waits for its scan (a stream may hold
// scans back), and how many phones wait at once.
inline constexpr base::Duration kListWatch = std::chrono::seconds(30);
inline constexpr size_t kMaxListWatchers = 32;

// ---- Helpers of the console code (also used by the stream, wake and bridge
// code to reach one console) ----

// How one console is reached: the local address and interface a probe or
// wake socket binds to ("" = any address / no interface, the system routes).
struct localBindTarget {
  std::string sourceIP;
  std::string iface;
  friend bool operator==(const localBindTarget&, const localBindTarget&) = default;
};

// Static console addresses from texts: each text is split at tab, CR, LF,
// space, comma and semicolon; a piece counts when it parses strictly as
// IPv4 (no octal, hex or short forms) and is a private LAN address
// (loopback only when allowLoopback); dotted form, first occurrence kept.
std::vector<std::string> ParseStaticConsoleIPs(const std::vector<std::string>& texts, bool allowLoopback);
// The static list fixed at construction: opts.StaticPS5IPs when not empty,
// else (unless loopback-only) OMBRIX_PS5_IPS, or when that is empty
// OMBRIX_PS5_IP.
std::vector<std::string> resolveStaticConsoleIPs(const RelayOptions& opts);
// a and b strict IPv4 texts equal under netmask (255.255.255.0 when the
// mask does not parse).
bool sameIPv4Subnet(const std::string& a, const std::string& netmask, const std::string& b);
// Loopback-only: 127.0.0.1. A LAN address with a forced bind interface, or
// in the target's subnet: the LAN address and interface. Else nothing.
// The first form reads the forced interface (ConfiguredBindInterface).
localBindTarget resolveLocalBindForTarget(const std::string& lanIP, const std::string& lanNetmask,
                                          const std::string& lanIface, const std::string& target,
                                          bool loopbackOnly);
localBindTarget resolveLocalBindForTarget(const std::string& lanIP, const std::string& lanNetmask,
                                          const std::string& lanIface, const std::string& target,
                                          bool loopbackOnly, const std::string& forcedIface);
// Records of a then b keyed by address (or lower-cased host id when the
// address is empty); a later record replaces an earlier one unless that
// one is ready and the later is not. Sorted by IPSortKey. Empty b: a.
std::vector<discovery::ConsoleInfo> mergeScannedConsoles(const std::vector<discovery::ConsoleInfo>& a,
                                                         const std::vector<discovery::ConsoleInfo>& b);

// What the run's scan task sees at one look.
struct scanCadenceInputs {
  bool running = false;     // a relay run is active
  bool streamOpen = false;  // a console stream of some session is open
  bool scanning = false;    // another scan is under way
  // Since the last scan started; none before the first.
  std::optional<base::Duration> sinceLastStart;
  base::Duration interval = kConsoleScanInterval;
};
// A full scan is due: running, no stream open, no scan under way, and the
// last one started at least interval ago (or none ran).
bool consoleScanDue(const scanCadenceInputs& in);

// ---- What the console owner needs from the relay ----
class ConsoleHost {
 public:
  // Called with the relay's lock held.
  virtual bool consoleRunActiveLocked() const = 0;
  virtual bool consoleStreamOpenLocked() const = 0;
  // The current run's token; an empty token while stopped.
  virtual std::stop_token consoleRunTokenLocked() const = 0;
  // Runs fn as a task of the current run; false when no run is active.
  virtual bool consoleSpawnLocked(std::function<void(std::stop_token)> fn) = 0;
  virtual std::vector<std::string> consoleStaticIPsLocked() const = 0;
  // The console list changed: the pairing profile follows it.
  virtual void consolesChangedLocked() = 0;
  // Fixed settings, no lock needed.
  virtual bool consoleLoopbackOnly() const = 0;
  virtual const base::Clock& consoleClock() const = 0;
  // Called with no relay lock held.
  virtual void consoleLog(std::string_view line) = 0;
  virtual void consoleNotifyChanged() = 0;  // forced change notification

 protected:
  ~ConsoleHost() = default;
};

class ConsoleDiscovery {
 public:
  // relayMu guards tracker and the host's ...Locked calls; all three
  // outlive the owner.
  ConsoleDiscovery(ConsoleHost& host, std::mutex& relayMu, ConsoleTracker& tracker)
      : host_(host), mu_(relayMu), tracker_(tracker) {}
  ConsoleDiscovery(const ConsoleDiscovery&) = delete;
  ConsoleDiscovery& operator=(const ConsoleDiscovery&) = delete;

  // Probes known and static consoles (full: the LAN subnet) and stores the
  // result in the tracker, keeping consoles under an active wake deadline;
  // phones waiting after a list request (scanForConsoleList) get the new
  // list when it changed. Blocking; no relay lock held by the caller; does
  // not notify. stop ends the probes early (an empty token: the current
  // run's token); a scan cut short stores nothing.
  void scan(bool full, std::stop_token stop = {});
  // Inserts or replaces one console (by host id, else address), clears its
  // wake deadlines when ready, rebuilds the profile, notifies (forced).
  void mergeDiscovered(const discovery::ConsoleInfo& c);
  // After a successful wake: 35 s wake deadlines for the address and host
  // id, and a follow-up task that probes the console after 4, 4, 5, 6 and
  // 7 s until it answers ready. Replaces a running follow-up. Nothing when
  // the relay is stopped or loopback-only.
  void handlePostWake(const std::string& ip, const std::string& hostID);
  // After a console-list answer to the phone key (the list it was given is
  // the tracker's now): unless a console stream is open, the first scan
  // that starts from now on and stores a list (within 30 s) gives sendList
  // that list (the JSON array) when it differs; a newer request of the same
  // key replaces the older. When the last scan is older than 10 s that
  // scan runs at once in a run task (true), else the cadence's next scan,
  // within 10 s, serves it.
  bool scanForConsoleList(const void* key, std::function<void(std::span<const uint8_t> list)> sendList);

  // A full scan that gives way to a console stream: it does not start while
  // one is open and stops sending when one opens (streamOpeningLocked), or
  // with stop (an empty token: the current run's token). The cadence, the
  // console-list scan and RefreshNetworkAndConsoles scan this way.
  void scanUnlessStreaming(std::stop_token stop = {});
  // A console stream opens (relay lock held): a scan of the cadence or of a
  // console-list request that is under way stops sending at once (its
  // result is dropped, the list stays as it was).
  void streamOpeningLocked();

  // One look of the run's scan task at the relay clock's now: a full scan
  // when consoleScanDue, counting from the last scan's start but not from
  // before the run's scan task began. True when it scanned. Tests on
  // virtual time call it.
  bool cadenceTick(std::stop_token stop);
  // The run's scan task: looks every 250 ms (hooks().scanPoll) until the
  // run ends.
  void scanLoop(std::stop_token stop);
  // The cadence (fixed before the first start).
  void setScanInterval(base::Duration d) { interval_ = d; }
  base::Duration scanInterval() const { return interval_; }

  // When the last scan ended (none before the first).
  std::optional<base::MonoTime> lastScan() const;
  // Claims the one console-list scan that may run at a time when the last
  // scan is older than kListScanAge (or none ran); releaseListScan ends it.
  bool claimListScan(base::MonoTime now);
  void releaseListScan();

  // Seams for tests: empty members mean the real network module and
  // discovery. postWakeWaits are the follow-up's waits.
  struct testHooks {
    std::function<std::optional<network::LANInfo>()> activeLAN;
    std::function<std::string()> forcedInterface;
    std::function<base::Result<std::vector<discovery::ConsoleInfo>>(
        const discovery::Scanner&, const std::vector<std::string>&, std::stop_token)>
        probeIPs;
    std::function<base::Result<std::vector<discovery::ConsoleInfo>>(
        const discovery::Scanner&, const std::string& lanIP, const std::string& netmask,
        const std::set<std::string>& exclude, std::stop_token)>
        scanLANSubnet;
    std::array<base::Duration, 5> postWakeWaits{std::chrono::seconds(4), std::chrono::seconds(4),
                                                std::chrono::seconds(5), std::chrono::seconds(6),
                                                std::chrono::seconds(7)};
    // Non-zero: the discovery port of every probe (simulators on
    // unprivileged ports).
    uint16_t probePort = 0;
    // Non-zero: how often scanLoop looks (250 ms).
    base::Duration scanPoll{};
    // Non-zero: the collection window of each follow-up probe (1 s).
    base::Duration postWakeProbeTimeout{};
  };
  // Set before Start.
  testHooks& hooks() { return hooks_; }

 private:
  std::optional<network::LANInfo> activeLAN() const;
  std::string forcedInterface() const;

  ConsoleHost& host_;
  std::mutex& mu_;
  ConsoleTracker& tracker_;
  testHooks hooks_;
  // Fired by streamOpeningLocked, then replaced (relay lock).
  std::shared_ptr<std::stop_source> yield_ = std::make_shared<std::stop_source>();
  // Phones waiting for a scan after their console-list request (relay lock).
  struct listWatcher {
    const void* key = nullptr;
    base::MonoTime since{};       // scans that started from then on count
    std::string before;           // the list the phone was answered with
    std::function<void(std::span<const uint8_t>)> send;
  };
  std::vector<listWatcher> watchers_;
  base::Duration interval_ = kConsoleScanInterval;

  // Scan times and the console-list claim (a leaf lock).
  mutable std::mutex timesMu_;
  std::optional<base::MonoTime> lastStart_, lastEnd_;
  std::optional<base::MonoTime> loopBegan_;  // the current run's scan task began
  int scansRunning_ = 0;
  bool listScanRunning_ = false;
};

}  // namespace ombrix::relay
