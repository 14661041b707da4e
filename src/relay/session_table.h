// The relay's phone sessions by id: admission (which session makes room
// for a new one), lookup, removal, and the client nonces of sessions that
// ended, so a replayed hello cannot bring one back.
//
// Not locked itself: the relay's mu guards it (every method: mu held).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "network/addr.h"
#include "relay/session.h"

namespace ombrix::relay {

inline constexpr size_t kEndedNonceMemory = 1024;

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
  // The session to end so a new one fits: sessions that never sent a
  // session datagram go first, then the one heard from least recently
  // (ties: connected earliest). Null when the table is empty.
  std::shared_ptr<sessionState> evictionVictim() const;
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
