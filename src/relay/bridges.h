// LAN service bridges of a phone session: TCP streams whose bytes ride the
// session's reliable channel (channel 1) and UDP channels whose datagrams
// travel as bridge datagrams (type 37). A session owns its bridges through
// one BridgeTable; the session's end closes every one of them.
//
// Lock order: relay mu -> a TCP bridge's closeMu. A bridge never calls out
// (log, send) with closeMu held, and closing one only shuts its socket down,
// so the session may close its bridges with mu held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "network/addr.h"
#include "relay/relay_socket.h"

namespace ombrix::relay {

// Unacknowledged reliable frames at which a TCP bridge's reader waits.
inline constexpr size_t kTCPBridgeWindow = 40;
inline constexpr size_t kTCPBridgeReadSize = 4096;
inline constexpr base::Duration kTCPBridgeConnectTimeout = std::chrono::seconds(4);
// The relay acknowledges the phone's frames on arrival, so a LAN service
// that reads slower than the phone sends would make the queue grow without
// end: past this many queued bytes the bridge is closed.
inline constexpr size_t kTCPBridgeWriteQueueLimit = 4 << 20;
inline constexpr size_t kMaxTCPBridgesPerSession = 16;
inline constexpr size_t kMaxUDPBridgesPerSession = 16;
inline constexpr size_t kUDPBridgeReadSize = 4096;

// One phone-to-LAN TCP connection. The descriptor is shut down by close and
// closed by the destructor, once neither task can still use it.
class TCPBridge {
 public:
  explicit TCPBridge(uint16_t streamID) : streamID_(streamID) {}
  ~TCPBridge();
  TCPBridge(const TCPBridge&) = delete;
  TCPBridge& operator=(const TCPBridge&) = delete;

  uint16_t streamID() const { return streamID_; }

  enum class writeResult { kQueued, kDropped, kOverflow };
  // Queues a copy of data for the LAN service. Empty data and data for a
  // closed bridge are dropped. kOverflow: the queue would have passed
  // kTCPBridgeWriteQueueLimit, so the bridge is now closed (not by peer).
  writeResult write(std::span<const uint8_t> data);
  // byPeer: the phone asked for it or the session ends; no close message
  // goes back. The flag is kept even on a closed bridge.
  void closeWithPeerFlag(bool byPeer);
  void close() { closeWithPeerFlag(false); }
  bool isClosed() const;
  bool isClosedByPeer() const;

  // The connected descriptor. False when the bridge was closed meanwhile
  // (the caller keeps and closes fd).
  bool attach(int fd);
  int fd() const;
  // Bytes waiting for the LAN service.
  size_t queuedBytes() const;

  // The writer task: writes the queue in order until the bridge closes; a
  // write error closes the bridge (not by peer).
  void runWriter();

 private:
  const uint16_t streamID_;
  mutable std::mutex closeMu;
  std::condition_variable writeCond;  // on closeMu
  bool closed_ = false;               // [closeMu]
  bool closedByPeer_ = false;         // [closeMu]
  int fd_ = -1;                       // [closeMu] set once
  std::deque<std::vector<uint8_t>> writeQ;  // [closeMu]
  size_t queued_ = 0;                 // [closeMu]
};

// One phone-to-LAN UDP channel with a socket of its own.
class UDPBridge {
 public:
  UDPBridge(uint16_t channelID, RelaySocketPtr sock, network::UDPEndpoint target)
      : channelID_(channelID), sock_(std::move(sock)), target_(target) {}
  UDPBridge(const UDPBridge&) = delete;
  UDPBridge& operator=(const UDPBridge&) = delete;

  uint16_t channelID() const { return channelID_; }
  const network::UDPEndpoint& target() const { return target_; }
  const RelaySocketPtr& sock() const { return sock_; }
  // Ends the pump: the token is cancelled and the socket closed. Once.
  void close();
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }
  std::stop_token token() const { return stop_.get_token(); }
  // One uplink payload to the target.
  void forward(std::span<const uint8_t> payload);
  // A datagram read from the socket comes from the target (address and
  // port); anything else reaching the port is not passed on.
  bool fromTarget(const network::UDPEndpoint& from) const;

 private:
  const uint16_t channelID_;
  const RelaySocketPtr sock_;
  const network::UDPEndpoint target_;
  std::stop_source stop_;
  std::atomic<bool> closed_{false};
};

// The bridges of one session by id. Guarded by the relay's mu.
class BridgeTable {
 public:
  std::shared_ptr<TCPBridge> tcp(uint16_t id) const;
  std::shared_ptr<UDPBridge> udp(uint16_t id) const;
  // A new bridge with this id may be registered: the id is in use (it
  // would be replaced) or the session has room.
  bool tcpHasRoom(uint16_t id) const;
  bool udpHasRoom(uint16_t id) const;
  // Registers b, closing (by peer, no close message) and removing the
  // bridge it replaces.
  void putTCP(std::shared_ptr<TCPBridge> b);
  void putUDP(std::shared_ptr<UDPBridge> b);
  // Removes b when it is still the one registered under its id.
  bool removeTCP(const std::shared_ptr<TCPBridge>& b);
  bool removeUDP(const std::shared_ptr<UDPBridge>& b);
  // Every bridge closed (TCP by peer: the session ended) and removed.
  void closeAll();
  size_t tcpCount() const { return tcp_.size(); }
  size_t udpCount() const { return udp_.size(); }

 private:
  std::map<uint16_t, std::shared_ptr<TCPBridge>> tcp_;
  std::map<uint16_t, std::shared_ptr<UDPBridge>> udp_;
};

// The reason text of a failed TCP connect: refused, unreachable, or the
// error's own text; "" for no error.
std::string formatTCPOpenError(int err, const std::string& text, uint16_t port);

}  // namespace ombrix::relay
