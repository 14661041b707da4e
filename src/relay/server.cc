// Relay object: construction, the state read by the public operations, the
// pairing profile and the run's task spawning. A run's start and stop are
// in run.cc.
#include "relay/server.h"

#include <algorithm>
#include <utility>

#include "base/file.h"
#include "base/strings.h"
#include "network/interfaces.h"
#include "platform/platform.h"
#include "profile/signal_url.h"
#include "signaling/http_transport.h"
#include "protocol/wire.h"
#include "relay/session.h"

namespace ombrix::relay {

// Builds a relay that is not yet running. The order matters: the stored config feeds the ports,
// session limit and signal URL, and the log and notifier must exist before the first appendLog.
// Options for ports, session limit and transport win over stored values. A failing store or cipher
// ends construction with an error, while a bad signal URL or STUN list only leaves a status text
// or a log line.
base::Result<std::unique_ptr<RelayServer>> NewRelayServer(RelayOptions opts) {
  std::unique_ptr<RelayServer> r(new RelayServer());
  // First, so that the destructor of a relay that fails to build finds it.
  r->rdv = std::make_unique<Rendezvous>(*r);
  // A clock from the options is held by plain pointer, so it must outlive the relay.
  r->clk = opts.Clock ? opts.Clock : &base::SystemClock::Instance();
  r->manualTimers = opts.ManualTimers;
  r->pinMediaThreads = !opts.DisableSideEffects;

  r->platform = opts.Platform != profile::Platform::kUnknown ? opts.Platform
                                                             : profile::CurrentPlatform();
  r->store = opts.Store ? opts.Store
                        : std::make_shared<profile::ConfigStore>(profile::DefaultConfigPath());
  // Trimmed first, so a name of blanks counts as missing and the platform's default is used.
  std::string defaultName = base::Trim(opts.DeviceName);
  if (defaultName.empty()) defaultName = platform::DefaultDeviceNameForPlatform(r->platform);

  auto loaded = r->store->LoadOrCreate(defaultName);
  if (!loaded.ok()) return loaded.error();
  profile::LoadResult lr = std::move(loaded.value());

  // Normalised presets and port lists become the in-memory record.
  r->cfg = std::move(lr.config);
  r->cfg.ServicePresets = profile::NormalizeServicePresets(r->cfg.ServicePresets);
  r->cfg.ExtraTCPPorts = profile::NormalizePortList(r->cfg.ExtraTCPPorts);
  r->cfg.ExtraUDPPorts = profile::NormalizePortList(r->cfg.ExtraUDPPorts);
  r->secret = lr.secret;

  // Resolved from the lists normalised above, so this has to follow them.
  profile::AllowedPorts ap = profile::ResolveAllowedPorts(
      r->cfg.ServicePresets, r->cfg.ExtraTCPPorts, r->cfg.ExtraUDPPorts);
  r->allowedTCPPorts = ap.tcp;
  r->allowedUDPPorts = ap.udp;
  // A given set replaces the resolved one instead of adding to it, and port 0 is removed: {0,
  // 9000} becomes {9000}. The flag records that the set came from the options, even if nothing is
  // left after the removal.
  if (!opts.AllowedTCPPorts.empty()) {
    r->allowedTCPPorts = opts.AllowedTCPPorts;
    r->allowedTCPPorts.erase(0);
    r->explicitTCPPorts = true;
  }
  if (!opts.AllowedUDPPorts.empty()) {
    r->allowedUDPPorts = opts.AllowedUDPPorts;
    r->allowedUDPPorts.erase(0);
    r->explicitUDPPorts = true;
  }

  // An option below 1 means "use the stored limit". With option 0 and a stored 3 the limit is 3;
  // with both at 0 the clamp raises it to 1.
  int maxS = opts.MaxSessions >= 1 ? opts.MaxSessions : r->cfg.MaxConcurrentSessions;
  r->maxConcurrentSessions = std::clamp(maxS, 1, kMaxSessionLimit);

  std::string logDir = opts.LogDir.empty() ? platform::DefaultLogDir() : opts.LogDir;
  r->eventLog = std::make_unique<EventLog>(
      r->clk, logDir.empty() ? std::string() : base::JoinPath(logDir, "Ombrix.log"),
      !opts.BindLoopbackOnly && !opts.DiagnoseOnly);
  r->notifier = std::make_unique<ChangeNotifier>(r->clk, std::move(opts.OnChange));

  // The signaling transport given in the options is taken over; otherwise
  // the status texts say why there is none.
  if (opts.SignalTransport) {
    // Tested before loopback-only mode, so a transport that was passed in is used there as well.
    r->signalTransport = opts.SignalTransport;
    r->customSignalOverride = true;
  } else if (opts.BindLoopbackOnly) {
    r->signalStatusFallback = "未启用（回环测试）";
  } else {
    auto norm = profile::NormalizeSignalURL(r->cfg.SignalURL);
    if (!norm.ok()) {
      r->signalStatusFallback = "配置无效：" + norm.error_text();
    } else if (norm->off) {
      r->signalStatusFallback = "已关闭（仅直连）";
    } else {
      r->effectiveSignalURL = norm->joined;
      // Building a transport sends nothing; it only checks the URLs.
      auto t = signaling::NewTransport(norm->joined);
      if (t.ok()) {
        r->signalTransport = std::shared_ptr<signaling::Transport>(std::move(t.value()));
      } else {
        r->signalStatusFallback = "配置无效：" + t.error_text();
      }
    }
  }

  auto aead = protocol::AEAD::New(r->secret);
  if (!aead.ok()) return base::Err("chacha20poly1305: bad key length");
  r->pskAEAD = std::make_shared<const protocol::AEAD>(std::move(aead.value()));

  r->appVersion = opts.AppVersion.empty() ? std::string(kDefaultAppVersion) : opts.AppVersion;
  r->allowLoopback = opts.AllowLoopback;
  r->lowMemMode = opts.LowMemMode;
  r->bindLoopbackOnly = opts.BindLoopbackOnly;
  r->diagnoseOnly = opts.DiagnoseOnly;
  // Start and Stop both test this flag, so the sleep hold is taken and given back under the same
  // condition.
  r->holdsSleepPrevention = !opts.DisableSideEffects && !opts.BindLoopbackOnly;
  r->staticConsoleIPs = resolveStaticConsoleIPs(opts);
  // Origin of relayClockMillis. Starting a run does not move it, so that clock keeps counting
  // across restarts.
  r->startedMonotonic = r->clk->Now();
  // Stands in until a run binds its sockets and stores the real port, so the first profile already
  // carries one.
  r->boundPort = r->cfg.Port;
  // Zero or a negative tick keeps the default cadence. The scan interval can only get shorter
  // here: min ignores a tick longer than kConsoleScanInterval.
  if (opts.MaintenanceTick > base::Duration::zero()) {
    r->maintenance.setTick(opts.MaintenanceTick);
    // A shortened tick (namespace tests) shortens the console scan cadence too.
    r->consoleScans.setScanInterval(std::min(kConsoleScanInterval, opts.MaintenanceTick));
  }
  std::string stunWarning;
  // The options come first, then the configured list, then the built-in servers. An error in the
  // configured list is not fatal; it is kept as a warning and logged after the loader's own lines.
  if (!opts.STUNServers.empty()) {
    r->endpoints.stunServers = opts.STUNServers;
  } else if (auto list = network::ConfiguredSTUNServers(); list.ok()) {
    r->endpoints.stunServers = *list;
  } else {
    r->endpoints.stunServers = network::DefaultSTUNServers();
    stunWarning = "OMBRIX_STUN_SERVERS 无效（" + list.error_text() + "），使用内置 STUN 服务器";
  }

  // The pairing link exists before the first start.
  {
    std::lock_guard<std::mutex> l(r->mu);
    r->rebuildProfileLocked();
  }
  for (const std::string& line : lr.log_lines) r->appendLog(line);
  if (!stunWarning.empty()) r->appendLog(stunWarning);
  return r;
}

// Stop waits for the run's tasks, which capture this, so none of them outlives the members. On a
// relay that never started it only stops signaling, which already needs rdv.
RelayServer::~RelayServer() { Stop(); }

bool RelayServer::IsRunning() const {
  std::lock_guard<std::mutex> l(mu);
  return isRunning;
}

// Holds the configured port before the first start, and after a stop still the port of the last
// run.
uint16_t RelayServer::BoundPort() const {
  std::lock_guard<std::mutex> l(mu);
  return boundPort;
}

// Cleared when a start begins and set when its sockets cannot be bound, so it describes the latest
// start.
std::string RelayServer::LastError() const {
  std::lock_guard<std::mutex> l(mu);
  return lastError;
}

std::vector<std::string> RelayServer::Logs() const { return eventLog->lines(); }

void RelayServer::appendLog(std::string_view message) {
  eventLog->append(message);
  notifyChange(false);
}

// Starting, failing to start and stopping pass force; ordinary log lines do not.
void RelayServer::notifyChange(bool force) { notifier->notify(force); }

profile::SecretKey RelayServer::PairingSecret() const {
  std::lock_guard<std::mutex> l(mu);
  return secret;
}

int RelayServer::ActiveSessionCount() const {
  std::lock_guard<std::mutex> l(mu);
  return static_cast<int>(sessions.size());
}

// Caller holds mu. The constructor already clamps maxConcurrentSessions to at least 1, so the
// fallbacks count only if it is lower later: 0 with a configured 3 gives 3, and 0 with 0 gives 1.
int RelayServer::effectiveMaxSessionsLocked() const {
  int n = maxConcurrentSessions;
  if (n < 1) n = cfg.MaxConcurrentSessions;
  if (n < 1) n = 1;
  return std::clamp(n, 1, kMaxSessionLimit);
}

int RelayServer::EffectiveMaxSessions() const {
  std::lock_guard<std::mutex> l(mu);
  return effectiveMaxSessionsLocked();
}

// Counts from the relay's construction on the monotonic clock, so the value is not a time of day.
uint32_t RelayServer::relayClockMillis(base::MonoTime now) const {
  return protocol::RelayClockMillis(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - startedMonotonic));
}

// Caller holds mu and calls this after changing an input such as boundPort or globalIPv6s; the
// profile does not follow by itself. The new one is built aside and replaces the old one whole.
void RelayServer::rebuildProfileLocked() {
  profile::EndpointInputs in;
  in.loopback_only = bindLoopbackOnly;
  // The bound port wins because it can differ from the configured one: a loopback run started with
  // port 0 listens on whatever port the system picks.
  in.port = boundPort != 0 ? boundPort : cfg.Port;
  in.global_ipv6s = globalIPv6s;
  in.external_ipv4 = externalIPv4;
  in.stun_external_port = stunExternalPort;
  in.double_nat = isDoubleNAT;
  in.upnp_ipv4_mapped = upnpIPv4Mapped;
  in.custom_host = cfg.CustomHost;
  in.lan_ipv4 = lanIPv4;
  profile::Profile p;
  p.ID = cfg.ID;
  p.Name = cfg.Name;
  p.Secret.assign(secret.begin(), secret.end());
  p.Port = in.port;
  p.Endpoints = profile::BuildProfileEndpoints(in);
  p.SignalURL = effectiveSignalURL;
  // The effective URL stays empty both when signaling is off and when no usable URL exists, so
  // "off" is written out to tell the two apart.
  auto norm = profile::NormalizeSignalURL(cfg.SignalURL);
  if (norm.ok() && norm->off) p.SignalURL = "off";
  p.Platform = platform;
  // Wall time from the system, not clk, so a clock given in the options does not affect it.
  p.UpdatedAt = std::chrono::system_clock::now();
  currentProfile = std::move(p);
}

// Caller holds mu. Stopping clears isRunning and takes runTasks away under the same lock, so no
// task can join a run that is being waited for. False means fn will not run.
bool RelayServer::spawnRunTaskLocked(std::function<void(std::stop_token)> fn) {
  if (!isRunning || !runTasks) return false;
  return runTasks->Spawn(std::move(fn));
}

// A snapshot, IPv4 first, then IPv6 in address order rather than bind order. The shared pointers
// keep the socket objects alive after mu is released, but a stop may close them meanwhile.
std::vector<RelaySocketPtr> RelayServer::runSockets() const {
  std::lock_guard<std::mutex> l(mu);
  std::vector<RelaySocketPtr> out;
  if (ipv4Sock) out.push_back(ipv4Sock);
  for (const auto& [addr, s] : ipv6Socks) out.push_back(s);
  return out;
}

// The caller shares ownership, so the object stays valid after mu is released even if the session
// ends.
std::shared_ptr<sessionState> RelayServer::findSession(uint64_t id) const {
  std::lock_guard<std::mutex> l(mu);
  return sessions.find(id);
}

// Copies the fields under mu, so callers can read them without the lock; they show one moment and
// do not follow later changes.
std::vector<RelayServer::SessionView> RelayServer::sessionViews() const {
  std::lock_guard<std::mutex> l(mu);
  std::vector<SessionView> out;
  for (const std::shared_ptr<sessionState>& s : sessions.all()) {
    SessionView v;
    v.id = s->id;
    v.clientName = s->clientName;
    v.clientAddr = s->clientAddr;
    v.replySock = s->replySock;
    v.capabilities = s->capabilities;
    v.hasSessData = s->hasSessData;
    v.lastHeard = s->lastHeard;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace ombrix::relay
