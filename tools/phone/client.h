// A phone-side client of the relay protocol, written from docs/protocol.md:
// probe, hello handshake, sealed session datagrams, the reliable control
// channel, pings and bye. Single-threaded: everything happens in the calls
// and in Poll(), which reads at most one datagram and runs the reliable
// channel's retransmissions.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "network/addr.h"
#include "network/socket.h"
#include "phone/pairing.h"
#include "protocol/crypto.h"
#include "protocol/reliable_channel.h"
#include "protocol/replay.h"
#include "protocol/seal.h"

namespace ombrix::phone {

using Millis = std::chrono::milliseconds;

struct ProbeReply {
  std::string statusJson;
  base::Json status;
  base::Duration rtt{};
};

struct HelloOptions {
  std::string clientName = "ombrix-phone";
  uint16_t requestedSize = 0;
  uint16_t capabilities = 0x7F;
  bool withCapabilities = true;
  // Reuse a client nonce (a repeated hello); random when absent.
  std::optional<std::array<uint8_t, 16>> clientNonce;
};

struct SessionInfo {
  uint64_t id = 0;
  std::array<uint8_t, 16> clientNonce{};
  std::array<uint8_t, 16> serverNonce{};
  uint16_t acceptedSize = 0;
  uint16_t capabilities = 0;
  std::string statusJson;
};

struct PingReply {
  base::Duration rtt{};
  std::optional<uint32_t> relayClockMs;  // with the ping-clock capability
};

// One opened session datagram that the client does not handle itself
// (media, parity, bridge datagrams, path probe replies).
struct SessionDatagram {
  uint8_t type = 0;
  uint64_t counter = 0;
  std::span<const uint8_t> plaintext;
  base::MonoTime at{};
};

// Why the relay did not answer: an ICMP error came back for our datagrams
// (nothing listens on that port; no route to the host), or nothing came
// back at all (a firewall dropping UDP, a wrong secret, a lost path).
enum class NoAnswer { kNone, kRefused, kUnreachable, kSilent };
const char* NoAnswerName(NoAnswer n);  // "refused", "unreachable", "no-answer", ""
// The error text for a failed exchange ("pong", "hello-ack") with the
// relay at `to`, with a hint of what to check.
std::string NoAnswerText(NoAnswer why, const std::string& what, const network::UDPEndpoint& to,
                         std::chrono::milliseconds timeout, int attempts);

class PhoneClient {
 public:
  // Opens a UDP socket towards `relay` (ephemeral local port, or
  // localPort: a path a hole punch opened for that port).
  static base::Result<std::unique_ptr<PhoneClient>> Open(const PairingInfo& pairing,
                                                         const network::UDPEndpoint& relay,
                                                         const base::Clock* clock = nullptr,
                                                         uint16_t localPort = 0);
  PhoneClient(const PhoneClient&) = delete;
  PhoneClient& operator=(const PhoneClient&) = delete;

  const network::UDPEndpoint& relay() const { return relay_; }
  int fd() const { return sock_.fd(); }
  std::optional<network::UDPEndpoint> LocalEndpoint() const { return sock_.LocalEndpoint(); }

  // Pre-session: probe until a pong with our echo value arrives.
  base::Result<ProbeReply> Probe(Millis timeout, int attempts = 3);
  // Handshake: hello until the hello-ack; derives the session key.
  base::Result<SessionInfo> Hello(const HelloOptions& opts, Millis timeout, int attempts = 3);
  bool InSession() const { return session_aead_.has_value(); }
  const SessionInfo& session() const { return session_; }

  // Seals a session datagram with the next phone counter and sends it.
  base::Status Send(uint8_t type, std::span<const uint8_t> plaintext);
  // Sends raw bytes to the relay (tests: replays, garbage).
  bool SendRaw(std::span<const uint8_t> datagram);
  // Seals without sending (tests: replay of an exact datagram).
  base::Result<std::vector<uint8_t>> SealSession(uint8_t type, std::span<const uint8_t> plaintext);

  base::Result<PingReply> Ping(Millis timeout, size_t payloadSize = 16);

  // Reliable messages: queued, sent, resent by Poll until acknowledged.
  base::Status SendReliable(uint8_t channel, uint8_t subType, std::span<const uint8_t> body);
  // Waits (polling) for the next delivered message on `channel` with
  // `subType`; other delivered messages stay queued.
  base::Result<protocol::DeliveredMessage> WaitMessage(uint8_t channel, uint8_t subType, Millis timeout);
  base::Result<protocol::DeliveredMessage> Request(uint8_t channel, uint8_t subType,
                                                   std::span<const uint8_t> body, uint8_t replySubType,
                                                   Millis timeout);
  size_t UnackedReliable() const { return reliable_ ? reliable_->UnackedCount() : 0; }
  // The oldest delivered message on `channel` not taken yet (any sub-type).
  std::optional<protocol::DeliveredMessage> TakeMessage(uint8_t channel);

  void Bye();

  // Reads at most one datagram (waiting up to `timeout`), handles it, and runs
  // due retransmissions. True when a datagram was read.
  bool Poll(Millis timeout);
  // Resends the reliable frames that are due, without reading.
  void RunRetransmits();
  // Coalesced acks: reliable data read by Poll is acknowledged by one ack
  // datagram at FlushAck (the latest ack covers every frame before it),
  // not one per frame. Off by default.
  void SetAckCoalescing(bool on) { coalesce_acks_ = on; }
  void FlushAck();

  // Called for session datagrams of types the client does not handle itself.
  std::function<void(const SessionDatagram&)> onSessionDatagram;

  // Why the last Probe or Hello failed (kNone after a success).
  NoAnswer lastNoAnswer() const { return last_no_answer_; }
  // An ICMP error reported for our datagrams since the last call (0 = none):
  // ECONNREFUSED, EHOSTUNREACH or ENETUNREACH. The socket is connected to
  // the relay, so the system reports these to it.
  int TakeICMPError() { return std::exchange(icmp_error_, 0); }

  // Counters.
  uint64_t datagramsIn() const { return datagrams_in_; }
  uint64_t rejectedIn() const { return rejected_in_; }

 private:
  PhoneClient(network::UDPSocket sock, const network::UDPEndpoint& relay, protocol::AEAD psk,
              std::vector<uint8_t> secret, const base::Clock* clock);
  // Reads one datagram into buf_; nullopt on timeout.
  std::optional<size_t> ReadOne(Millis timeout);
  // The relay's next datagram (its size; the bytes in buf_) arriving before
  // deadline; nullopt once the deadline has passed or nothing came.
  std::optional<size_t> ReadBefore(base::MonoTime deadline);
  void HandleSessionDatagram(size_t n);

  network::UDPSocket sock_;
  network::UDPEndpoint relay_;
  protocol::AEAD psk_;
  std::vector<uint8_t> secret_;
  const base::Clock* clock_;
  std::optional<protocol::AEAD> session_aead_;
  SessionInfo session_;
  std::unique_ptr<protocol::NonceCounter> counter_;
  protocol::ReplayWindow replay_;
  std::unique_ptr<protocol::ReliableChannel> reliable_;
  std::deque<protocol::DeliveredMessage> inbox_;
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> seal_buf_;
  uint64_t ping_id_ = 0;
  std::optional<PingReply> ping_reply_;
  uint64_t waiting_ping_id_ = 0;
  base::MonoTime ping_sent_{};
  uint64_t datagrams_in_ = 0;
  uint64_t rejected_in_ = 0;
  int icmp_error_ = 0;
  bool coalesce_acks_ = false;
  std::vector<uint8_t> pending_ack_;  // the latest unsent ack payload
  NoAnswer last_no_answer_ = NoAnswer::kNone;
};

// Resolves the pairing's endpoints (or an explicit "host:port") to UDP
// endpoints, in order; names are not resolved (numeric hosts only).
std::vector<network::UDPEndpoint> PairingTargets(const PairingInfo& p);

}  // namespace ombrix::phone
