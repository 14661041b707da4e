// STUN binding (RFC 5389) from a socket the caller already owns: the wire
// codec, a table of pending transactions that the socket's receive loop
// feeds, and the query that learns the public IPv4 address and port of that
// socket and whether the NAT maps it per destination (symmetric).
//
// The receive loop stays with the socket's owner: it hands every datagram
// that LooksLikeSTUNReply to STUNTransactions::Deliver, which accepts only a
// reply from a queried server's address carrying that query's transaction id.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "network/addr.h"

namespace ombrix::network {

inline constexpr uint32_t kSTUNMagicCookie = 0x2112A442;
inline constexpr size_t kSTUNHeaderSize = 20;
using STUNTransactionID = std::array<uint8_t, 12>;

struct STUNRequest {
  std::array<uint8_t, kSTUNHeaderSize> bytes{};
  STUNTransactionID txid{};
};

// A Binding Request without attributes and a fresh random transaction id.
STUNRequest BuildSTUNBindingRequest();

struct STUNMappedAddress {
  std::string IP;  // dotted IPv4
  uint16_t Port = 0;
  friend bool operator==(const STUNMappedAddress&, const STUNMappedAddress&) = default;
};

// The mapped IPv4 address of a Binding Success Response with the expected
// transaction id: XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS wherever they
// stand; an attribute running past the end stops the walk; IPv6 families
// are ignored. Nothing when the datagram is no such response or holds no
// IPv4 mapped address.
std::optional<STUNMappedAddress> ParseSTUNMappedAddress(std::span<const uint8_t> data,
                                                        const STUNTransactionID& txid);

// At least 20 bytes, type 0x0101 and the magic cookie: a STUN Binding
// Success Response, never relay protocol.
bool LooksLikeSTUNReply(std::span<const uint8_t> data);

struct STUNResult {
  std::string IP;        // from the first answer
  uint16_t Port = 0;     // from the first answer
  bool Symmetric = false;  // two answers reported different external ports
  int Answers = 0;       // servers that answered with a mapped address
};

// Pending STUN transactions of one socket. Thread-safe: the querying task
// calls Begin/Wait/End, the socket's receive task calls Deliver.
class STUNTransactions {
 public:
  STUNTransactions() = default;
  STUNTransactions(const STUNTransactions&) = delete;
  STUNTransactions& operator=(const STUNTransactions&) = delete;

  // Starts a new query round (dropping any older one).
  void Begin();
  // Records a request sent to server (an IPv4 endpoint).
  void AddPending(const UDPEndpoint& server, const STUNTransactionID& txid);
  size_t PendingCount() const;

  // Offers a received datagram. True when it was the reply to a pending
  // request: it came from that request's server address and port and parses
  // with that request's transaction id. Only then is the entry removed and
  // its mapping recorded; replies from anyone else, with another id, or
  // unparsable leave the table unchanged (so a forged datagram cannot cancel
  // the real answer).
  bool Deliver(std::span<const uint8_t> data, const UDPEndpoint& from);

  // Waits until every pending request is answered, the deadline passes or
  // stop is requested; then returns the first answer's mapping with the
  // symmetric flag, or nothing without any answer. Ends the round.
  std::optional<STUNResult> Wait(std::chrono::steady_clock::time_point deadline, std::stop_token stop);
  // Ends the round without waiting (further replies are ignored).
  void End();

 private:
  std::optional<STUNResult> ResultLocked() const;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool active_ = false;
  std::map<UDPEndpoint, STUNTransactionID> pending_;
  std::vector<STUNMappedAddress> seen_;
};

// ---------------------------------------------------------------------------
// Server list.

struct STUNServer {
  std::string Host;  // host name or IPv4 text
  uint16_t Port = 0;
  friend bool operator==(const STUNServer&, const STUNServer&) = default;
};

// Four public servers: three on 3478, one on 19302.
const std::vector<STUNServer>& DefaultSTUNServers();

// OMBRIX_STUN_SERVERS: comma-separated host:port entries (white space
// around entries allowed). Empty or only white space gives the built-in list;
// any malformed entry (no port, port 0 or out of range, empty host, a host
// with characters outside letters, digits, '-', '.' and '_') is an error.
base::Result<std::vector<STUNServer>> ParseSTUNServerList(std::string_view text);
// The list from the environment variable OMBRIX_STUN_SERVERS; a malformed
// value is an error (the caller reports it and may use the built-in list).
base::Result<std::vector<STUNServer>> ConfiguredSTUNServers();

// Resolves a server to its first IPv4 address (getaddrinfo, AF_INET);
// nothing on failure.
using STUNResolver = std::function<std::optional<UDPEndpoint>(const STUNServer&)>;
std::optional<UDPEndpoint> ResolveSTUNServerIPv4(const STUNServer& server);

// Sends one datagram from the caller's bound socket; the result is ignored.
using STUNSender = std::function<bool(std::span<const uint8_t>, const UDPEndpoint&)>;

// The query over a socket whose receive loop belongs to someone else: it
// resolves each server in order (skipping failures), records and sends one
// request per resolved server and waits up to timeout for the answers that
// the receive loop hands to table.Deliver. Nothing when no server resolved
// or none answered. Servers resolving to the same address are queried once.
std::optional<STUNResult> QuerySTUNViaBoundSocket(STUNTransactions& table, const STUNSender& send,
                                                  const std::vector<STUNServer>& servers,
                                                  std::chrono::milliseconds timeout, std::stop_token stop,
                                                  const STUNResolver& resolve = ResolveSTUNServerIPv4);

// The same on an IPv4 socket nobody else reads from: this call reads the
// socket itself until the answers are in or the time is up. For tools and
// tests; the relay uses QuerySTUNViaBoundSocket.
std::optional<STUNResult> QuerySTUNOnSocket(int fd, const std::vector<STUNServer>& servers,
                                            std::chrono::milliseconds timeout, std::stop_token stop,
                                            const STUNResolver& resolve = ResolveSTUNServerIPv4);

// NAT mapping behaviour as seen by STUN.
enum class NATMapping {
  kUnknown,               // fewer than two servers answered
  kEndpointIndependent,   // at least two answers, all with the same port
  kSymmetric,             // two answers with different ports
};
NATMapping ClassifyNATMapping(const std::optional<STUNResult>& r);
std::string_view NATMappingName(NATMapping m);  // "unknown", "endpoint-independent", "symmetric"

}  // namespace ombrix::network
