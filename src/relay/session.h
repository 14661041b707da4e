// One phone session: created by a hello, authenticated by its own session
// key, ended by bye, timeout, eviction or the relay's stop. Held in the
// relay's session table through a shared_ptr, so a task that holds a
// session may keep using it after it left the table.
//
// The session owns its rules: the replay window, the uplink dedup, the
// migration rule, its reliable channel, its console stream and its
// downlink. Code that handles a session's datagram or message is handed the
// session itself.
//
// Guards: fields marked [mu] are guarded by the relay's main lock. The
// downlink guards its own state (SessionDownlink's dlMu, taken after mu);
// the reliable channel has its own lock, taken after either.
// Lock order: relay mu -> downlink dlMu -> the reliable channel's own lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "network/addr.h"
#include "protocol/crypto.h"
#include "protocol/reliable_channel.h"
#include "protocol/replay.h"
#include "protocol/seal.h"
#include "relay/bridges.h"
#include "relay/counters.h"
#include "relay/downlink.h"
#include "relay/relay_socket.h"

namespace ombrix::relay {

// Two UDP addresses are equal when port, zone and address are; an IPv4
// address equals its IPv4-mapped IPv6 form. Two absent ones are equal.
bool udpAddrEqual(const network::UDPEndpoint* a, const network::UDPEndpoint* b);

inline constexpr base::Duration kSessionSilenceTimeout = std::chrono::seconds(30);
inline constexpr size_t kMaxClientNameChars = 64;
// Shortest pause between two wake (or two Wake-on-LAN) requests of a session.
inline constexpr base::Duration kPhoneWakeInterval = std::chrono::seconds(2);

// The console stream a control message opened: the socket the console's
// datagrams arrive on, the console's address the phone's media goes to, and
// the trigger that ends the stream's pump. [mu]
struct consoleStream {
  RelaySocketPtr sock;
  std::function<void()> cancel;
  std::optional<network::UDPEndpoint> target;
  bool open() const { return sock && target; }
  // Ends the pump and closes the socket. Idempotent.
  void stop();
};

// At most one wake request of a kind in flight per session, and a new one
// no sooner than kPhoneWakeInterval after the previous one started. [mu]
struct wakeGate {
  bool inFlight = false;
  std::optional<base::MonoTime> lastAt;
  // Empty when a request may start now (and marks it started), else the
  // refusal text.
  std::string tryStart(base::MonoTime now);
};

class sessionState {
 public:
  sessionState() = default;
  sessionState(const sessionState&) = delete;
  sessionState& operator=(const sessionState&) = delete;

  // ---- Rules (mu held) ----

  // The replay rule: true when counter is new. advanced: it also moved the
  // window forward (only such a datagram may move the session).
  bool acceptCounter(uint64_t counter, bool* advanced);
  // The path the phone was last heard on; the downlink follows. Gives the
  // old address text when the phone moved to another address.
  std::optional<std::string> moveTo(const network::UDPEndpoint& from, const RelaySocketPtr& sock);
  // A repeated hello before the session proved itself: address, socket and
  // capabilities change together.
  void repath(const network::UDPEndpoint& from, const RelaySocketPtr& sock, uint16_t caps);
  // The uplink dedup rule of a media datagram: false for a duplicate of a
  // datagram the phone sent twice.
  bool acceptUplink(uint16_t seq, uint8_t flags);
  // The downlink's sending context for this session.
  SessionDownlink::Sender sender(RunCounters* run, const base::Clock* clock);

  // Seals payload as a relay-to-phone datagram of type with the next nonce.
  base::Result<std::vector<uint8_t>> seal(uint8_t type, std::span<const uint8_t> payload);

  // A console stream is open (socket and target). mu held.
  bool streamOpen() const { return stream.open(); }

  // Closes the downlink, the console stream and the bridges. Safe to call
  // more than once; mu held (the stream and bridge maps are [mu]).
  void closeResources();

 private:
  // The relay's code works on a session's fields under the documented
  // locks; the session table reads what admission and lookup rank by;
  // tests read them through RelayServerPeer.
  friend class RelayServer;
  friend class SessionTable;
  friend class RelayServerPeer;

  // Set once at creation.
  uint64_t id = 0;
  std::array<uint8_t, protocol::kHandshakeNonceSize> clientNonce{};
  std::array<uint8_t, protocol::kHandshakeNonceSize> serverNonce{};
  std::optional<protocol::AEAD> sessionAEAD;
  std::string clientName;  // sanitised, "iPhone" when empty
  base::MonoTime connectedAt{};
  double connectedAtUnix = 0;

  uint16_t capabilities = 0;     // [mu] negotiated bits (the downlink keeps its copy)
  uint16_t acceptedSize = 1200;  // [mu] datagram size granted in the hello-ack
  protocol::ReplayWindow replay;       // [mu]
  protocol::UplinkDedupWindow uplinkDedup;  // [mu]
  // Own lock. Only the channels the relay serves are delivered and
  // reassembled (control, TCP and UDP bridges).
  protocol::ReliableChannel reliable{protocol::kChannelControl, protocol::kChannelTCPBridge,
                                     protocol::kChannelUDPBridge};
  SessionDownlink downlink;            // own lock (dlMu)
  protocol::NonceCounter nextNonce{true};  // relay-to-phone counters
  uint64_t nextServerNonce() { return nextNonce.Next(); }

  RelaySocketPtr replySock;         // [mu] replaced, never modified in place
  network::UDPEndpoint clientAddr;  // [mu]
  base::MonoTime lastHeard{};       // [mu]
  bool hasSessData = false;         // [mu] a valid session datagram arrived

  consoleStream stream;                       // [mu]
  std::atomic<uint32_t> streamMode{0};        // classifier mode of the stream
  // LAN service bridges by id, closed with the session. [mu]
  BridgeTable bridges;

  SessionCounters counters;

  wakeGate wake;  // [mu] console wake requests
  wakeGate wol;   // [mu] Wake-on-LAN requests
};

}  // namespace ombrix::relay
