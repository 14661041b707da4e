/*
 * Holds the live sessions in a map ordered by id, and that order settles ties: the scans replace
 * their candidate only on a strictly better value, so the lower id wins. Lookup by id goes
 * straight to the entry, while the other searches walk the table. hasSessData divides pending
 * sessions from proven ones and is only read here. A session leaves either through remove, which
 * also records its client nonce, or through takeAll, which does not.
 */
#include "relay/session_table.h"

#include <tuple>

#include "protocol/seal.h"

namespace ombrix::relay {

std::shared_ptr<sessionState> SessionTable::find(uint64_t id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<sessionState> SessionTable::findByClientNonce(const Nonce& nonce) const {
  for (const auto& [id, s] : sessions_) {
    if (s->clientNonce == nonce) return s;
  }
  return nullptr;
}

bool SessionTable::isProvenAddress(const network::UDPEndpoint& addr) const {
  for (const auto& [id, s] : sessions_) {
    if (s->hasSessData && udpAddrEqual(&s->clientAddr, &addr)) return true;
  }
  return false;
}

size_t SessionTable::provenCount() const {
  size_t n = 0;
  for (const auto& [id, s] : sessions_) n += s->hasSessData ? 1 : 0;
  return n;
}

std::shared_ptr<sessionState> SessionTable::oldestPending() const {
  std::shared_ptr<sessionState> oldest;
  for (const auto& [id, s] : sessions_) {
    if (s->hasSessData) continue;
    if (!oldest || s->connectedAt < oldest->connectedAt) oldest = s;
  }
  return oldest;
}

// Compares lastHeard first and connectedAt only when those are equal. `keep` is matched by
// pointer, so passing null spares no session.
std::shared_ptr<sessionState> SessionTable::provenVictim(const sessionState* keep) const {
  std::shared_ptr<sessionState> victim;
  auto rank = [](const sessionState& x) { return std::make_tuple(x.lastHeard, x.connectedAt); };
  for (const auto& [id, s] : sessions_) {
    if (!s->hasSessData || s.get() == keep) continue;
    if (!victim || rank(*s) < rank(*victim)) victim = s;
  }
  return victim;
}

// Only collects; removing entries inside this loop would disturb the iteration. A hello at 10 s is
// returned from 15 s on.
std::vector<std::shared_ptr<sessionState>> SessionTable::expiredPending(base::MonoTime now) const {
  std::vector<std::shared_ptr<sessionState>> out;
  for (const auto& [id, s] : sessions_) {
    if (!s->hasSessData && now - s->connectedAt >= kPendingSessionTimeout) out.push_back(s);
  }
  return out;
}

std::shared_ptr<sessionState> SessionTable::latestHeard() const {
  std::shared_ptr<sessionState> latest;
  for (const auto& [id, s] : sessions_) {
    if (!latest || s->lastHeard > latest->lastHeard) latest = s;
  }
  return latest;
}

uint64_t SessionTable::newId() const {
  uint64_t id;
  // Checks live ids only and reserves nothing, so the id has to be inserted before the lock is
  // released.
  do {
    id = protocol::RandomNonZeroUint64();
  } while (sessions_.count(id));
  return id;
}

void SessionTable::insert(std::shared_ptr<sessionState> s) {
  const uint64_t id = s->id;
  sessions_[id] = std::move(s);
}

std::shared_ptr<sessionState> SessionTable::remove(uint64_t id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  // Moved out before the erase, so the session outlives its map entry and its nonce can still be
  // read.
  std::shared_ptr<sessionState> s = std::move(it->second);
  sessions_.erase(it);
  rememberEnded(s->clientNonce);
  return s;
}

std::vector<std::shared_ptr<sessionState>> SessionTable::takeAll() {
  std::vector<std::shared_ptr<sessionState>> out = all();
  sessions_.clear();
  return out;
}

std::vector<std::shared_ptr<sessionState>> SessionTable::all() const {
  std::vector<std::shared_ptr<sessionState>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

void SessionTable::rememberEnded(const Nonce& nonce) {
  // A repeated nonce keeps its first place in the queue. Queued twice, its older copy would clear
  // it from the set while the newer one was still waiting.
  if (!endedNonces_.insert(nonce).second) return;
  endedNonceOrder_.push_back(nonce);
  while (endedNonceOrder_.size() > kEndedNonceMemory) {
    endedNonces_.erase(endedNonceOrder_.front());
    endedNonceOrder_.pop_front();
  }
}

}  // namespace ombrix::relay
