// The relay's phone sessions by id: admission (which session makes room
// for a new one), lookup, removal, and the client nonces of sessions that
// ended, so a replayed hello cannot bring one back.
//
// Admission happens in two steps. A hello creates a pending session: one
// that has not yet sent a valid session datagram. Pending sessions do not
// count against the session limit; at most kMaxPendingSessions exist at once
// (the oldest makes room for a new one) and each ends kPendingSessionTimeout
// after its hello unless it proves itself. The first valid session datagram
// proves a session, and only then does the least recently heard proven
// session make room for it at the limit. A captured hello replayed by
// someone without the pairing secret therefore never ends a live session:
// the replayer can never send that first datagram.
//
// Not locked itself: the relay's mu guards it (every method: mu held).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/clock.h"
#include "network/addr.h"
#include "relay/session.h"

namespace ombrix::relay {

inline constexpr size_t kEndedNonceMemory = 1024;
inline constexpr size_t kMaxPendingSessions = 32;
inline constexpr base::Duration kPendingSessionTimeout = std::chrono::seconds(5);

class SessionTable {
 public:
  using Nonce = std::array<uint8_t, 16>;

  std::shared_ptr<sessionState> find(uint64_t id) const;
  // The live session a hello with this client nonce belongs to.
  std::shared_ptr<sessionState> findByClientNonce(const Nonce& nonce) const;
  // The nonce belonged to a session that ended (bounded memory, oldest
  // forgotten first).
  bool endedRecently(const Nonce& nonce) const { return endedNonces_.count(nonce) != 0; }
  // A session has proven itself from this address.
  bool isProvenAddress(const network::UDPEndpoint& addr) const;
  // Sessions that proved themselves (sent a valid session datagram), and
  // those still pending.
  size_t provenCount() const;
  size_t pendingCount() const { return sessions_.size() - provenCount(); }
  // The pending session to end so a new hello fits: connected earliest
  // (ties: lower id). Null when none is pending.
  std::shared_ptr<sessionState> oldestPending() const;
  // The proven session to end so a newly proven one fits: the one heard
  // from least recently (ties: connected earliest), never `keep`. Null when
  // there is none.
  std::shared_ptr<sessionState> provenVictim(const sessionState* keep) const;
  // Pending sessions whose hello is kPendingSessionTimeout old or older.
  std::vector<std::shared_ptr<sessionState>> expiredPending(base::MonoTime now) const;
  // The session heard from most recently (ties: the first in id order);
  // null when the table is empty. The console shows it as the active one.
  std::shared_ptr<sessionState> latestHeard() const;
  // A random non-zero id no live session has.
  uint64_t newId() const;

  void insert(std::shared_ptr<sessionState> s);
  // Takes the session out and remembers its client nonce. Null when absent.
  std::shared_ptr<sessionState> remove(uint64_t id);
  // Takes every session out without remembering nonces (a new run).
  std::vector<std::shared_ptr<sessionState>> takeAll();

  size_t size() const { return sessions_.size(); }
  bool empty() const { return sessions_.empty(); }
  // The sessions in id order.
  std::vector<std::shared_ptr<sessionState>> all() const;

 private:
  friend class RelayServerPeer;
  void rememberEnded(const Nonce& nonce);

  std::map<uint64_t, std::shared_ptr<sessionState>> sessions_;
  std::deque<Nonce> endedNonceOrder_;
  std::set<Nonce> endedNonces_;
};

}  // namespace ombrix::relay
