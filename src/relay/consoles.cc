// The relay's side of the console owner (ConsoleDiscovery): what the owner
// reaches of the relay (ConsoleHost), and the console operations the core
// and the console server call.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/console_discovery.h"
#include "relay/server.h"

namespace ombrix::relay {

std::vector<discovery::ConsoleInfo> RelayServer::consolesSnapshot() const {
  std::lock_guard<std::mutex> l(mu);
  return consoles.list();
}

void RelayServer::scanConsoles(bool full, std::stop_token stop) { consoleScans.scan(full, std::move(stop)); }

void RelayServer::RefreshNetworkAndConsoles(std::stop_token stop) {
  {
    std::unique_lock<std::mutex> l(mu);
    if (!isRunning || bindLoopbackOnly) {
      rebuildProfileLocked();
      l.unlock();
      notifyChange(true);
      return;
    }
    if (!stop.stop_possible() && runTasks) stop = runTasks->token();
  }
  // The consoles first: the list a phone or the console page waits for
  // should not wait for STUN and the router. Not while a console stream is
  // open (a knock's refresh or the console page during a stream).
  consoleScans.scanUnlessStreaming(stop);
  if (!manualTimers) refreshEndpoints(stop, true);
  notifyChange(true);
}

// ---- ConsoleHost ----

bool RelayServer::consoleRunActiveLocked() const { return isRunning; }

bool RelayServer::consoleStreamOpenLocked() const {
  for (const std::shared_ptr<sessionState>& s : sessions.all())
    if (s->stream.open()) return true;
  return false;
}

std::stop_token RelayServer::consoleRunTokenLocked() const {
  return runTasks ? runTasks->token() : std::stop_token{};
}

bool RelayServer::consoleSpawnLocked(std::function<void(std::stop_token)> fn) {
  return spawnRunTaskLocked(std::move(fn));
}

std::vector<std::string> RelayServer::consoleStaticIPsLocked() const { return staticConsoleIPs; }

void RelayServer::consolesChangedLocked() { rebuildProfileLocked(); }

bool RelayServer::consoleLoopbackOnly() const { return bindLoopbackOnly; }

const base::Clock& RelayServer::consoleClock() const { return *clk; }

void RelayServer::consoleLog(std::string_view line) { appendLog(line); }

void RelayServer::consoleNotifyChanged() { notifyChange(true); }

}  // namespace ombrix::relay
