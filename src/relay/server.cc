// Relay object: construction, the start and stop of a relay run, the
// receive task of every relay socket and the retirement of broken sockets.
#include "relay/server.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <utility>

#include "base/file.h"
#include "base/strings.h"
#include "network/interfaces.h"
#include "platform/platform.h"
#include "profile/signal_url.h"
#include "protocol/wire.h"
#include "relay/session.h"

namespace ombrix::relay {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

bool sleepWithContext(std::stop_token stop, base::Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(m);
  cv.wait_for(l, stop, d, [] { return false; });
  return !stop.stop_requested();
}

base::Result<std::unique_ptr<RelayServer>> NewRelayServer(RelayOptions opts) {
  std::unique_ptr<RelayServer> r(new RelayServer());
  r->clk = opts.Clock ? opts.Clock : &base::SystemClock::Instance();
  r->manualTimers = opts.ManualTimers;

  // 1. Platform, store, default name.
  r->platform = opts.Platform != profile::Platform::kUnknown ? opts.Platform
                                                             : profile::CurrentPlatform();
  r->store = opts.Store ? opts.Store
                        : std::make_shared<profile::ConfigStore>(profile::DefaultConfigPath());
  std::string defaultName = base::Trim(opts.DeviceName);
  if (defaultName.empty()) defaultName = platform::DefaultDeviceNameForPlatform(r->platform);

  // 2. Load or create the configuration.
  auto loaded = r->store->LoadOrCreate(defaultName);
  if (!loaded.ok()) return loaded.error();
  profile::LoadResult lr = std::move(loaded.value());

  // 3. Normalised presets and port lists become the in-memory record.
  r->cfg = std::move(lr.config);
  r->cfg.ServicePresets = profile::NormalizeServicePresets(r->cfg.ServicePresets);
  r->cfg.ExtraTCPPorts = profile::NormalizePortList(r->cfg.ExtraTCPPorts);
  r->cfg.ExtraUDPPorts = profile::NormalizePortList(r->cfg.ExtraUDPPorts);
  r->secret = lr.secret;

  // 4. Allow-sets.
  profile::AllowedPorts ap = profile::ResolveAllowedPorts(
      r->cfg.ServicePresets, r->cfg.ExtraTCPPorts, r->cfg.ExtraUDPPorts);
  r->allowedTCPPorts = ap.tcp;
  r->allowedUDPPorts = ap.udp;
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

  // 5. Session maximum.
  int maxS = opts.MaxSessions >= 1 ? opts.MaxSessions : r->cfg.MaxConcurrentSessions;
  r->maxConcurrentSessions = std::clamp(maxS, 1, kMaxSessionLimit);

  // 6. Log file.
  std::string logDir = opts.LogDir.empty() ? platform::DefaultLogDir() : opts.LogDir;
  r->logFilePath = logDir.empty() ? std::string() : base::JoinPath(logDir, "Ombrix.log");

  // 7. Signaling transport and its initial status. The transport itself is
  // built by the rendezvous code; here only the given one is taken over and
  // the status texts are set.
  if (opts.SignalTransport) {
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
      // Seam: NewTransport of the normalised list (rendezvous signaling).
      r->effectiveSignalURL = norm->joined;
    }
  }

  // 8. Pairing AEAD.
  auto aead = protocol::AEAD::New(r->secret);
  if (!aead.ok()) return base::Err("chacha20poly1305: bad key length");
  r->pskAEAD = std::make_shared<const protocol::AEAD>(std::move(aead.value()));

  // 9. Fixed settings and empty tables.
  r->appVersion = opts.AppVersion.empty() ? std::string(kDefaultAppVersion) : opts.AppVersion;
  r->allowLoopback = opts.AllowLoopback;
  r->lowMemMode = opts.LowMemMode;
  r->bindLoopbackOnly = opts.BindLoopbackOnly;
  r->disableSideEffects = opts.DisableSideEffects;
  r->onChange = std::move(opts.OnChange);
  r->staticPS5IPs = RelayServer::resolveStaticPS5IPs(opts);  // consoles.cc: strict parse, environment fallback
  r->startedMonotonic = r->clk->Now();
  r->boundPort = r->cfg.Port;

  // 10. The pairing link exists before the first start.
  {
    std::lock_guard<std::mutex> l(r->mu);
    r->rebuildProfileLocked();
  }
  for (const std::string& line : lr.log_lines) r->appendLog(line);
  return r;
}

RelayServer::~RelayServer() { Stop(); }

bool RelayServer::IsRunning() const {
  std::lock_guard<std::mutex> l(mu);
  return isRunning;
}

uint16_t RelayServer::BoundPort() const {
  std::lock_guard<std::mutex> l(mu);
  return boundPort;
}

std::string RelayServer::LastError() const {
  std::lock_guard<std::mutex> l(mu);
  return lastError;
}

std::vector<std::string> RelayServer::Logs() const {
  std::lock_guard<std::mutex> l(mu);
  return {logs.begin(), logs.end()};
}

int RelayServer::ActiveSessionCount() const {
  std::lock_guard<std::mutex> l(mu);
  return static_cast<int>(sessions.size());
}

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

uint16_t RelayServer::offeredCapabilities() const {
  return protocol::OfferedCapabilities(lowMemMode);
}

uint32_t RelayServer::relayClockMillis(base::MonoTime now) const {
  return protocol::RelayClockMillis(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - startedMonotonic));
}

std::optional<base::OrderedJson> RelayServer::healthDigestLocked() const {
  // Seam: the health digest is built by the health code.
  return std::nullopt;
}

void RelayServer::rebuildProfileLocked() {
  profile::EndpointInputs in;
  in.loopback_only = bindLoopbackOnly;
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
  auto norm = profile::NormalizeSignalURL(cfg.SignalURL);
  if (norm.ok() && norm->off) p.SignalURL = "off";
  p.Platform = platform;
  p.UpdatedAt = std::chrono::system_clock::now();
  currentProfile = std::move(p);
}

bool RelayServer::spawnRunTaskLocked(std::function<void(std::stop_token)> fn) {
  if (!isRunning || !runTasks) return false;
  return runTasks->Spawn(std::move(fn));
}

std::vector<RelaySocketPtr> RelayServer::runSockets() const {
  std::lock_guard<std::mutex> l(mu);
  std::vector<RelaySocketPtr> out;
  if (ipv4Sock) out.push_back(ipv4Sock);
  for (const auto& [addr, s] : ipv6Socks) out.push_back(s);
  return out;
}

base::Status RelayServer::Start(uint16_t port) {
  std::unique_lock<std::mutex> lifecycle(lifecycleMu);
  // 1. A running relay is stopped first (a restart).
  stopRunLocked(lifecycle);

  uint16_t listenPort;
  bool loopback;
  std::optional<std::pair<uint64_t, profile::Config>> toSave;
  {
    std::lock_guard<std::mutex> l(mu);
    // 2-3.
    lastError.clear();
    // A new port is saved on a copy and becomes the configured port only
    // once the save succeeded; this run listens on it either way.
    if (port != 0 && port != cfg.Port) {
      profile::Config next = cfg;
      next.Port = port;
      toSave.emplace(++cfgGen, std::move(next));
    }
    loopback = bindLoopbackOnly;
    listenPort = port != 0 ? port : cfg.Port;
    if (loopback && port == 0) listenPort = 0;
  }
  if (toSave) {
    bool stored = false;
    {
      std::lock_guard<std::mutex> s(cfgSaveMu);
      auto saved = store->SaveGeneration(toSave->first, toSave->second);
      stored = saved.ok() && *saved;
    }
    // mu is taken after cfgSaveMu is released: the lock order is
    // mu -> cfgSaveMu, never the other way.
    if (stored) {
      std::lock_guard<std::mutex> l(mu);
      lastSavedCfgGen = std::max(lastSavedCfgGen, toSave->first);
      if (cfgGen == toSave->first) cfg.Port = toSave->second.Port;
    }
  }

  // 4. The network picture, read before taking the lock (system queries).
  std::optional<network::LANInfo> lan;
  std::vector<std::string> v6addrs;
  std::map<std::string, std::string> v6ifaces;
  bool tunProxy = false;
  if (!loopback) {
    lan = network::ActiveLANIPv4();
    v6addrs = network::GlobalIPv6Addresses(kMaxIPv6Sockets);
    v6ifaces = network::GlobalIPv6InterfaceMap();
    tunProxy = network::IsTUNProxyActive();
  }

  // 5. Sockets.
  RelaySocketPtr v4;
  std::map<std::string, RelaySocketPtr> v6;
  std::vector<std::string> v6order;
  std::string failure;
  if (loopback) {
    auto s4 = relaySocket::Listen(false, "127.0.0.1", listenPort, "");
    if (!s4.ok()) {
      failure = s4.error_text();
    } else {
      v4 = *s4;
      auto s6 = relaySocket::Listen(true, "::1", v4->localPort, "");
      if (!s6.ok()) {
        failure = s6.error_text();
        (void)v4->closeOnce();
        v4.reset();
      } else {
        v6["::1"] = *s6;
        v6order.push_back("::1");
      }
    }
  } else {
    auto s4 = relaySocket::Listen(false, "", listenPort, lan ? lan->Interface : "");
    if (!s4.ok()) {
      failure = s4.error_text();
    } else {
      v4 = *s4;
      for (const std::string& a : v6addrs) {
        if (static_cast<int>(v6order.size()) >= kMaxIPv6Sockets) break;
        if (v6.count(a)) continue;
        auto it = v6ifaces.find(a);
        auto s6 = relaySocket::Listen(true, a, v4->localPort, it != v6ifaces.end() ? it->second : "");
        if (!s6.ok()) continue;  // an address that cannot be bound is skipped
        v6[a] = *s6;
        v6order.push_back(a);
      }
    }
  }

  // 6. A listen failure leaves the relay stopped.
  if (!v4) {
    {
      std::lock_guard<std::mutex> l(mu);
      lastError = failure;
    }
    appendLog("启动失败：" + failure);
    notifyChange(true);
    return base::Err(failure);
  }

  size_t v6count = v6.size();
  {
    std::lock_guard<std::mutex> l(mu);
    // 7. The run.
    runTasks = std::make_shared<base::TaskGroup>();
    ipv4Sock = v4;
    ipv6Socks = v6;
    globalIPv6s = v6order;
    boundPort = v4->localPort;
    lanInterface = lan ? lan->Interface : "";
    lanIPv4 = lan ? lan->IP : "";
    lanNetmask = lan ? lan->Netmask : "";
    // A run begins with an empty session table.
    for (auto& [id, s] : sessions) s->closeResources();
    sessions.clear();

    // 8. Run statistics and rendezvous state.
    base::MonoTime now = clk->Now();
    startedAt = now;
    startedAtUnix = clk->UnixNow();
    everStarted = true;
    rateWindowStart = now;
    packetsForwarded = 0;
    bytesForwarded = 0;
    rateWindowBytes = 0;
    nackRetransmits = 0;
    fecPacketsSent = 0;
    clientFECRecovered = 0;
    uplinkDuplicatesDropped = 0;
    currentBytesPerSecond = 0;
    migrations = 0;
    punchesSent = 0;
    totalSessions = 0;
    completedSessionSec = 0;
    lastDisconnectedClient.clear();
    lastDisconnectedDur = {};
    lastPingLogAt.clear();
    unprovenReplyBuckets.clear();
    unprovenReplyTotal = {};
    // Seam: handled knocks, wake deadlines, post-wake follow-up and publish
    // signatures are reset by the rendezvous and console code.
    if (auto c = resetWakeTrackingLocked()) c->request_stop();  // consoles.cc: wake deadlines, follow-up
    networkRecoveryPending = false;
    recoverySignal = false;

    // 9.
    tunProxyActive = tunProxy;
    isRunning = true;
    rebuildProfileLocked();

    // 10. Receive tasks (IPv4 first), the ticker.
    startRelaySocketLoopLocked(ipv4Sock);
    for (const std::string& a : v6order) startRelaySocketLoopLocked(ipv6Socks[a]);
    if (!manualTimers) runTasks->Spawn([this](std::stop_token st) { tickerLoop(st); });
    // Seam: the maintenance task (not in loopback-only mode).
    if (!loopback) runTasks->Spawn([this](std::stop_token st) { consoleScanLoop(st); });  // consoles.cc: 15 s scan schedule until the maintenance task drives it
  }

  // 11. Seam: startOrRestartSignaling.
  // 12. Seam: process scheduling class and sleep prevention (unless side
  //     effects are disabled; no sleep prevention in loopback-only mode).

  // 13.
  if (v6count == 0) {
    appendLog("家庭直连服务已启动，监听 UDP 端口 " + std::to_string(v4->localPort) + "（仅 IPv4）");
  } else {
    appendLog("家庭直连服务已启动，监听 UDP 端口 " + std::to_string(v4->localPort) + "（含 " +
              std::to_string(v6count) + " 个 IPv6 地址）");
  }
  if (!loopback) {
    // 14.
    std::string forced = network::ConfiguredBindInterface();
    if (!forced.empty()) {
      if (lan) {
        appendLog("已强制绑定指定网卡 " + lan->Interface + " (" + lan->IP + ")");
      } else {
        appendLog("警告：指定的监听网卡 " + forced +
                  " 未找到或暂无有效局域网 IPv4，请检查 OMBRIX_BIND_INTERFACE 配置");
      }
    }
    // 15.
    std::vector<std::string> statics;
    {
      std::lock_guard<std::mutex> l(mu);
      statics = staticPS5IPs;
    }
    if (!statics.empty()) {
      std::string joined;
      for (size_t i = 0; i < statics.size(); i++) joined += (i ? ", " : "") + statics[i];
      appendLog("已启用静态 PS5 探测兜底：" + joined);
    }
    // 16.
    if (tunProxy) {
      if (lan) {
        appendLog("检测到代理虚拟网卡（198.18.x.x），已绑定物理网卡 " + lan->Interface + " (" +
                  lan->IP + ") 出站以绕过代理劫持");
      } else {
        appendLog(
            "检测到代理虚拟网卡（198.18.x.x），若外网连接受影响请启用 TUN 分流/绕过 LAN 与游戏端口");
      }
    }
    // 17. Seam: maybePublishHostAdAsync when signaling is on.
    // 18. Seam: RefreshNetworkAndHosts as a task of its own.
    { std::lock_guard<std::mutex> l(mu); spawnRunTaskLocked([this](std::stop_token st) { RefreshNetworkAndHosts(st); }); }  // consoles.cc: first refresh and console scan, a task of the run
  }
  // 19.
  notifyChange(true);
  return base::OkStatus();
}

void RelayServer::Stop() {
  std::unique_lock<std::mutex> lifecycle(lifecycleMu);
  stopRunLocked(lifecycle);
}

void RelayServer::stopRunLocked(std::unique_lock<std::mutex>& lifecycle) {
  (void)lifecycle;  // held by the caller: Start and Stop never overlap
  std::shared_ptr<base::TaskGroup> tasks;
  RelaySocketPtr v4;
  std::map<std::string, RelaySocketPtr> v6;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!isRunning) return;
    // 1.
    isRunning = false;
    tasks = std::move(runTasks);
    runTasks.reset();
    v4 = std::move(ipv4Sock);
    ipv4Sock.reset();
    v6.swap(ipv6Socks);
    base::MonoTime now = clk->Now();
    std::vector<uint64_t> ids;
    for (const auto& [id, s] : sessions) ids.push_back(id);
    for (uint64_t id : ids) endSessionLocked(id, now);
    currentBytesPerSecond = 0;
    // Seam: post-wake cancel, wake deadlines, punch targets.
    if (auto c = resetWakeTrackingLocked()) c->request_stop();  // consoles.cc: wake deadlines, follow-up
  }
  // 2. Cancel the run, wake and close its sockets.
  if (tasks) tasks->Cancel();
  if (v4) (void)v4->closeOnce();
  for (auto& [a, s] : v6) (void)s->closeOnce();
  // 3. Seam: stopSignaling.
  // 4. Every task of the run has ended when Wait returns.
  if (tasks) tasks->Wait();
  tasks.reset();
  v4.reset();
  v6.clear();
  // 5. Seam: AllowSleep (unless side effects are disabled or loopback-only).
  // 6.
  appendLog("家庭直连服务已停止");
  notifyChange(true);
}

void RelayServer::startRelaySocketLoopLocked(const RelaySocketPtr& sock) {
  if (!sock || !runTasks) return;
  RelaySocketPtr s = sock;
  runTasks->Spawn([this, s](std::stop_token st) { receiveLoop(st, s); });
}

void RelayServer::receiveLoop(std::stop_token stop, RelaySocketPtr sock) {
  constexpr base::Duration kBaseDelay = std::chrono::milliseconds(10);
  constexpr base::Duration kMaxDelay = std::chrono::milliseconds(250);
  constexpr int kMaxConsecutiveErrors = 8;
  // Seam: PinRealtimeThread unless side effects are disabled.
  std::stop_callback wakeOnStop(stop, [sock] { (void)sock->closeOnce(); });
  std::vector<uint8_t> buf(4096);
  int errors = 0;
  base::Duration delay = kBaseDelay;
  for (;;) {
    relaySocket::ReceiveResult r = sock->receive(buf);
    if (stop.stop_requested() || sock->isClosed()) return;
    if (r.err != 0) {
      if (r.err == EINTR) continue;
      if (isFatalSocketReadError(r.err)) {
        retireBrokenRelaySocket(sock, ErrnoText(r.err));
        return;
      }
      errors++;
      if (errors >= kMaxConsecutiveErrors) {
        retireBrokenRelaySocket(sock, "连续读取异常 " + std::to_string(errors) + " 次: " +
                                          ErrnoText(r.err));
        return;
      }
      if (!sleepWithContext(stop, delay)) return;
      delay = std::min(delay * 2, kMaxDelay);
      continue;
    }
    errors = 0;
    delay = kBaseDelay;
    if (!r.from.valid()) continue;
    // The handler runs to completion on this task and keeps nothing of the
    // bytes it is given, so it reads the receive buffer in place.
    handleInboundDatagram(std::span<const uint8_t>(buf.data(), r.n), r.from, sock);
  }
}

void RelayServer::retireBrokenRelaySocket(const RelaySocketPtr& sock, const std::string& error) {
  (void)sock->closeOnce();
  std::string msg;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!isRunning) return;
    if (sock->isIPv6) {
      auto it = ipv6Socks.find(sock->boundHost);
      if (it == ipv6Socks.end() || it->second != sock) return;
      ipv6Socks.erase(it);
      // The remaining live addresses, in their previous order.
      std::vector<std::string> kept;
      for (const std::string& a : globalIPv6s) {
        auto f = ipv6Socks.find(a);
        if (f != ipv6Socks.end() && !f->second->isClosed()) kept.push_back(a);
      }
      globalIPv6s = kept;
      rebuildProfileLocked();
      msg = "IPv6 监听套接字异常已熔断清理（" + sock->boundHost + "：" + error + "），将自动重绑";
    } else {
      if (ipv4Sock != sock) return;
      ipv4Sock.reset();
      msg = "IPv4 监听套接字异常已熔断清理（UDP " + std::to_string(boundPort) + "：" + error +
            "），将自动恢复";
    }
  }
  networkRecoveryPending = true;
  recoverySignal = true;
  appendLog(msg);
}

std::shared_ptr<sessionState> RelayServer::findSession(uint64_t id) const {
  std::lock_guard<std::mutex> l(mu);
  auto it = sessions.find(id);
  return it == sessions.end() ? nullptr : it->second;
}

std::vector<RelayServer::SessionView> RelayServer::sessionViews() const {
  std::lock_guard<std::mutex> l(mu);
  std::vector<SessionView> out;
  for (const auto& [id, s] : sessions) {
    SessionView v;
    v.id = id;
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
