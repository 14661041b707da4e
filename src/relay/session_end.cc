// The end of a session, whichever way it comes (bye, silence, eviction, a
// pending session's timeout, the relay's stop): the run figures it leaves,
// its resources, its removal, and the summary line of its traffic.
#include <string>

#include "relay/server.h"
#include "relay/session.h"

namespace ombrix::relay {

void RelayServer::recordSessionEndedLocked(sessionState& s, base::MonoTime now) {
  base::Duration d = now - s.connectedAt;
  if (d < base::Duration::zero()) d = base::Duration::zero();
  completedSessionSec += std::chrono::duration<double>(d).count();
  lastDisconnectedClient = s.clientName;
  lastDisconnectedDur = d;
}

void RelayServer::endSessionLocked(uint64_t id, base::MonoTime now) {
  std::shared_ptr<sessionState> s = sessions.remove(id);
  if (!s) return;
  recordSessionEndedLocked(*s, now);
  s->closeResources();
}

std::string RelayServer::sessionSummary(const sessionState& s) {
  const SessionCounters& c = s.counters;
  const uint64_t packets = c.packets.load(std::memory_order_relaxed);
  const uint64_t nacks = c.nacks.load(std::memory_order_relaxed);
  const uint64_t fecPackets = c.fecPackets.load(std::memory_order_relaxed);
  const uint64_t fecRecovered = c.fecRecovered.load(std::memory_order_relaxed);
  const uint64_t dedup = c.uplinkDedupDropped.load(std::memory_order_relaxed);
  std::string out = s.clientName + "，共转发 " + std::to_string(packets) + " 包，NACK 补包 " +
                    std::to_string(nacks) + " 次";
  if (fecPackets != 0 || fecRecovered != 0) {
    out += "，FEC 发包 " + std::to_string(fecPackets) + " / 现场直修 " + std::to_string(fecRecovered);
  }
  if (dedup != 0) out += "，上行双发去重 " + std::to_string(dedup);
  return out;
}

}  // namespace ombrix::relay
