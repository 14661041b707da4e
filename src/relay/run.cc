// A relay run: Start's steps (plan, save a new port, read the network,
// bind the sockets, begin the run, log it), Stop, the receive task of every
// relay socket and the retirement of a broken one.
#include <algorithm>
#include <cstring>
#include <utility>

#include "network/interfaces.h"
#include "relay/realtime.h"
#include "platform/platform.h"
#include "relay/server.h"
#include "relay/session.h"

namespace ombrix::relay {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

// What Start works from: the port to listen on, whether the run is
// loopback-only, and a new port to save first.
struct RelayServer::runPlan {
  uint16_t listenPort = 0;
  bool loopback = false;
  std::optional<std::pair<uint64_t, profile::Config>> toSave;
};

// The network picture read before the run (system queries, no lock held).
struct RelayServer::networkPicture {
  std::optional<network::LANInfo> lan;
  std::vector<std::string> v6addrs;
  std::map<std::string, std::string> v6ifaces;
  bool tunProxy = false;
};

// The run's sockets, or why there are none.
struct RelayServer::boundSockets {
  RelaySocketPtr v4;
  std::map<std::string, RelaySocketPtr> v6;
  std::vector<std::string> v6order;  // bound addresses, in the order found
  std::string failure;
};

base::Status RelayServer::Start(uint16_t port) {
  std::unique_lock<std::mutex> lifecycle(lifecycleMu);
  stopRunLocked(lifecycle);  // a start of a running relay is a restart
  runPlan plan = planRun(port);
  saveNewPort(plan);
  const networkPicture net = readNetworkPicture(plan.loopback);
  const boundSockets socks = listenSockets(plan, net);
  if (!socks.v4) {
    {
      std::lock_guard<std::mutex> l(mu);
      lastError = socks.failure;
    }
    appendLog("启动失败：" + socks.failure);
    notifyChange(true);
    return base::Err(socks.failure);
  }
  {
    std::lock_guard<std::mutex> l(mu);
    beginRunLocked(socks, net);
  }
  logRunStarted(socks, net, plan.loopback);
  if (rdv->startOrRestartSignaling()) rdv->maybePublishHostAdAsync(false);
  if (!plan.loopback && !diagnoseOnly) {
    std::lock_guard<std::mutex> l(mu);
    spawnRunTaskLocked([this](std::stop_token st) { RefreshNetworkAndConsoles(st); });
  }
  // The machine stays awake while phones may use the relay (this also
  // raises the process's priority).
  if (holdsSleepPrevention) platform::PreventSleep();
  notifyChange(true);
  return base::OkStatus();
}

RelayServer::runPlan RelayServer::planRun(uint16_t port) {
  std::lock_guard<std::mutex> l(mu);
  lastError.clear();
  runPlan plan;
  // A new port is saved on a copy and becomes the configured port only once
  // the save succeeded; this run listens on it either way.
  if (port != 0 && port != cfg.Port && !diagnoseOnly) {
    profile::Config next = cfg;
    next.Port = port;
    plan.toSave.emplace(++cfgGen, std::move(next));
  }
  plan.loopback = bindLoopbackOnly;
  plan.listenPort = port != 0 ? port : cfg.Port;
  if (plan.loopback && port == 0) plan.listenPort = 0;
  return plan;
}

void RelayServer::saveNewPort(runPlan& plan) {
  if (!plan.toSave) return;
  bool stored = false;
  {
    std::lock_guard<std::mutex> s(cfgSaveMu);
    auto saved = store->SaveGeneration(plan.toSave->first, plan.toSave->second);
    stored = saved.ok() && *saved;
  }
  // mu is taken after cfgSaveMu is released: the lock order is
  // mu -> cfgSaveMu, never the other way.
  if (!stored) return;
  std::lock_guard<std::mutex> l(mu);
  lastSavedCfgGen = std::max(lastSavedCfgGen, plan.toSave->first);
  if (cfgGen == plan.toSave->first) cfg.Port = plan.toSave->second.Port;
}

RelayServer::networkPicture RelayServer::readNetworkPicture(bool loopback) {
  networkPicture net;
  if (loopback) return net;
  net.lan = network::ActiveLANIPv4();
  net.v6addrs = network::GlobalIPv6Addresses(kMaxIPv6Sockets);
  net.v6ifaces = network::GlobalIPv6InterfaceMap();
  net.tunProxy = network::IsTUNProxyActive();
  return net;
}

// Loopback-only: 127.0.0.1 and ::1 on one port. Otherwise the IPv4
// wildcard (on the LAN interface when one is known) and one IPv6-only
// socket per global address on the same port; an IPv6 address that cannot
// be bound is skipped.
RelayServer::boundSockets RelayServer::listenSockets(const runPlan& plan, const networkPicture& net) {
  boundSockets out;
  auto s4 = plan.loopback ? relaySocket::Listen(false, "127.0.0.1", plan.listenPort, "")
                          : relaySocket::Listen(false, "", plan.listenPort, net.lan ? net.lan->Interface : "");
  if (!s4.ok()) {
    out.failure = s4.error_text();
    return out;
  }
  out.v4 = *s4;
  if (plan.loopback) {
    auto s6 = relaySocket::Listen(true, "::1", out.v4->localPort, "");
    if (!s6.ok()) {
      out.failure = s6.error_text();
      (void)out.v4->closeOnce();
      out.v4.reset();
      return out;
    }
    out.v6["::1"] = *s6;
    out.v6order.push_back("::1");
    return out;
  }
  for (const std::string& a : net.v6addrs) {
    if (static_cast<int>(out.v6order.size()) >= kMaxIPv6Sockets) break;
    if (out.v6.count(a)) continue;
    auto it = net.v6ifaces.find(a);
    auto s6 = relaySocket::Listen(true, a, out.v4->localPort, it != net.v6ifaces.end() ? it->second : "");
    if (!s6.ok()) continue;
    out.v6[a] = *s6;
    out.v6order.push_back(a);
  }
  return out;
}

// The run's state: sockets, network picture, an empty session table, zeroed
// figures, then its tasks (receive tasks IPv4 first, the ticker, the
// console scan schedule outside loopback-only mode).
void RelayServer::beginRunLocked(const boundSockets& socks, const networkPicture& net) {
  runTasks = std::make_shared<base::TaskGroup>();
  ipv4Sock = socks.v4;
  ipv6Socks = socks.v6;
  globalIPv6s = socks.v6order;
  boundPort = socks.v4->localPort;
  lanInterface = net.lan ? net.lan->Interface : "";
  lanIPv4 = net.lan ? net.lan->IP : "";
  lanNetmask = net.lan ? net.lan->Netmask : "";
  for (const std::shared_ptr<sessionState>& s : sessions.takeAll()) s->closeResources();

  rateWindowStart = clk->Now();
  startedAtUnix = clk->UnixNow();
  everStarted = true;
  counters.Reset();
  currentBytesPerSecond = 0;
  migrations = 0;
  totalSessions = 0;
  completedSessionSec = 0;
  lastDisconnectedClient.clear();
  lastDisconnectedDur = {};
  probeLogThrottle.reset();
  replyLimiter.reset();
  if (auto c = consoles.resetWakeTracking()) c->request_stop();
  networkRecoveryPending = false;

  rdv->resetForRunLocked();
  tunProxyActive = net.tunProxy;
  isRunning = true;
  rebuildProfileLocked();

  startRelaySocketLoopLocked(ipv4Sock);
  for (const std::string& a : socks.v6order) startRelaySocketLoopLocked(ipv6Socks[a]);
  endpoints.resetForRun();
  schedule = MaintenanceSchedule{};
  if (!manualTimers) runTasks->Spawn([this](std::stop_token st) { tickerLoop(st); });
  if (!bindLoopbackOnly && !diagnoseOnly) {
    // Console scans keep their own cadence (a scan of the subnet is not
    // held up by a slow endpoint refresh). On virtual time the owner drives
    // maintenanceTick.
    runTasks->Spawn([this](std::stop_token st) { consoleScans.scanLoop(st); });
    if (!manualTimers) runTasks->Spawn([this](std::stop_token st) { maintenanceLoop(st); });
  }
}

void RelayServer::logRunStarted(const boundSockets& socks, const networkPicture& net, bool loopback) {
  const std::string port = std::to_string(socks.v4->localPort);
  if (socks.v6.empty()) {
    appendLog("家庭直连服务已启动，监听 UDP 端口 " + port + "（仅 IPv4）");
  } else {
    appendLog("家庭直连服务已启动，监听 UDP 端口 " + port + "（含 " +
              std::to_string(socks.v6.size()) + " 个 IPv6 地址）");
  }
  if (loopback) return;
  const std::optional<network::LANInfo>& lan = net.lan;
  std::string forced = network::ConfiguredBindInterface();
  if (!forced.empty()) {
    if (lan) {
      appendLog("已强制绑定指定网卡 " + lan->Interface + " (" + lan->IP + ")");
    } else {
      appendLog("警告：指定的监听网卡 " + forced +
                " 未找到或暂无有效局域网 IPv4，请检查 OMBRIX_BIND_INTERFACE 配置");
    }
  }
  std::vector<std::string> statics;
  {
    std::lock_guard<std::mutex> l(mu);
    statics = staticConsoleIPs;
  }
  if (!statics.empty()) {
    std::string joined;
    for (size_t i = 0; i < statics.size(); i++) joined += (i ? ", " : "") + statics[i];
    appendLog("已启用静态 PS5 探测兜底：" + joined);
  }
  if (net.tunProxy) {
    if (lan) {
      appendLog("检测到代理虚拟网卡（198.18.x.x），已绑定物理网卡 " + lan->Interface + " (" +
                lan->IP + ") 出站以绕过代理劫持");
    } else {
      appendLog("检测到代理虚拟网卡（198.18.x.x），若外网连接受影响请启用 TUN 分流/绕过 LAN 与游戏端口");
    }
  }
}

void RelayServer::Stop() {
  std::unique_lock<std::mutex> lifecycle(lifecycleMu);
  stopRunLocked(lifecycle);
}

void RelayServer::stopRunLocked(std::unique_lock<std::mutex>& lifecycle) {
  (void)lifecycle;  // held by the caller: Start and Stop never overlap
  rdv->stopSignaling();
  std::shared_ptr<base::TaskGroup> tasks;
  RelaySocketPtr v4;
  std::map<std::string, RelaySocketPtr> v6;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!isRunning) return;
    isRunning = false;
    tasks = std::move(runTasks);
    runTasks.reset();
    v4 = std::move(ipv4Sock);
    ipv4Sock.reset();
    v6.swap(ipv6Socks);
    base::MonoTime now = clk->Now();
    for (const std::shared_ptr<sessionState>& s : sessions.all()) endSessionLocked(s->id, now);
    currentBytesPerSecond = 0;
    rdv->clearPunchesLocked();
    if (auto c = consoles.resetWakeTracking()) c->request_stop();
  }
  // Cancel the run, wake and close its sockets; every task of the run has
  // ended when Wait returns.
  if (tasks) tasks->Cancel();
  if (v4) (void)v4->closeOnce();
  for (auto& [a, s] : v6) (void)s->closeOnce();
  if (tasks) tasks->Wait();
  if (holdsSleepPrevention) platform::AllowSleep();
  tasks.reset();
  removePortMapping();
  v4.reset();
  v6.clear();
  appendLog("家庭直连服务已停止");
  notifyChange(true);
}

void RelayServer::startRelaySocketLoopLocked(const RelaySocketPtr& sock) {
  if (!sock || !runTasks) return;
  RelaySocketPtr s = sock;
  runTasks->Spawn([this, s](std::stop_token st) { receiveLoop(st, s); });
}

void RelayServer::receiveLoop(std::stop_token stop, RelaySocketPtr sock) {
  realtimeScope rt("ombrix-recv", pinMediaThreads);
  std::stop_callback wakeOnStop(stop, [sock] { (void)sock->closeOnce(); });
  std::vector<uint8_t> buf(4096);
  receiveEnd end = receiveWithBackoff(*sock, stop, buf, [&](const relaySocket::ReceiveResult& r) {
    // The handler runs to completion on this task and keeps nothing of the
    // bytes it is given, so it reads the receive buffer in place.
    if (r.from.valid()) handleInboundDatagram(std::span<const uint8_t>(buf.data(), r.n), r.from, sock);
    return true;
  });
  if (end.kind == receiveEnd::kFatal) {
    retireBrokenRelaySocket(sock, ErrnoText(end.err));
  } else if (end.kind == receiveEnd::kTooManyErrors) {
    retireBrokenRelaySocket(sock, "连续读取异常 " + std::to_string(end.errors) + " 次: " +
                                      ErrnoText(end.err));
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
  appendLog(msg);
}

}  // namespace ombrix::relay
