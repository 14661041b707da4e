// One bound UDP socket of the relay (the IPv4 socket, one IPv6-only socket
// per global address, or a console stream socket), with plain, TTL-limited
// and don't-fragment sends and a blocking receive.
//
// Lifetime: the socket is shared (std::shared_ptr) by the receive task that
// reads it and by every session that replies through it. closeOnce() marks
// it closed and wakes a blocked receive with shutdown(SHUT_RDWR); the
// descriptor itself is closed by the destructor, that is only once nothing
// can still use it, so a descriptor number is never reused under a thread
// that still holds it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "network/addr.h"
#include "network/batch_io.h"
#include "network/socket.h"

namespace ombrix::relay {

class relaySocket {
 public:
  // Takes ownership of a bound UDP socket (opened close-on-exec).
  // boundHost: the IPv6 address text the socket is bound to ("::1" in
  // loopback mode), empty for IPv4. bindAddr: the bind address text a
  // console stream socket was opened with (informational).
  relaySocket(network::UDPSocket sock, bool isIPv6, std::string boundHost, uint16_t localPort,
              std::string bindAddr = "");
  // Wraps a socket opened elsewhere (e.g. a console stream socket from
  // ListenUDP4OnInterface); the family and port are read from it.
  static std::shared_ptr<relaySocket> Wrap(network::UDPSocket sock, std::string bindAddr = "");
  ~relaySocket();
  relaySocket(const relaySocket&) = delete;
  relaySocket& operator=(const relaySocket&) = delete;

  // Binds a new UDP socket on host:port (host "" = wildcard of the family)
  // without SO_REUSEADDR, optionally bound to an interface
  // (SO_BINDTODEVICE) and, for IPv6, IPv6-only. The local port is read back
  // from the kernel (port 0 lets it choose). A port in use fails with the
  // bind error.
  static base::Result<std::shared_ptr<relaySocket>> Listen(bool ipv6, const std::string& host,
                                                           uint16_t port,
                                                           const std::string& iface);

  // The first call marks the socket closed and wakes any blocked receive;
  // gives that shutdown's error. Later calls give nothing.
  base::Status closeOnce();
  bool isClosed() const { return closed.load(std::memory_order_acquire); }

  // One datagram to addr. False when the socket is closed, the address is
  // invalid or of a family the socket cannot reach, or the write failed.
  bool send(std::span<const uint8_t> data, const network::UDPEndpoint& addr);
  // For an IPv4 socket and a ttl of 1..255: the datagram carries that TTL
  // (set for this one datagram, the socket's own TTL is untouched).
  // Otherwise the same as send.
  bool sendWithTTL(std::span<const uint8_t> data, const network::UDPEndpoint& addr, int ttl);
  // The datagram is sent with the don't-fragment flag; false without sending
  // when the flag cannot be set.
  bool sendDontFragment(std::span<const uint8_t> data, const network::UDPEndpoint& addr);

  // Every datagram of batch to addr in as few system calls as the kernel
  // allows (sendmmsg; one UDP GSO send per run of equal sizes while gso
  // holds). Returns how many left; 0 when closed or the address is invalid.
  size_t sendBatch(network::SendBatch& batch, const network::UDPEndpoint& addr,
                   std::atomic<bool>& gso);

  struct ReceiveResult {
    size_t n = 0;           // bytes stored in the buffer (at most its size)
    bool truncated = false;  // the datagram was longer than the buffer
    int err = 0;            // errno of a failed read; 0 on success
    bool interrupted = false;  // EINTR: retry at once
    network::UDPEndpoint from;
  };
  // Blocks for one datagram. After closeOnce() it returns promptly (err or
  // an empty read); callers check isClosed().
  ReceiveResult receive(std::span<uint8_t> buf);

  int fd() const { return conn.fd(); }
  // Re-binds the socket's traffic to an interface (best effort; false when
  // the option could not be set).
  bool bindToInterface(const std::string& iface) {
    return network::BindPacketConnToInterface(conn, isIPv6, iface);
  }

  const bool isIPv6;
  const std::string boundHost;
  const uint16_t localPort;
  const std::string bindAddr;

 private:
  network::UDPSocket conn;
  std::atomic<bool> closed{false};
};

using RelaySocketPtr = std::shared_ptr<relaySocket>;

// Read errors after which a socket is retired instead of retried
// (EBADF, ENOTSOCK, EINVAL, ESHUTDOWN, EADDRNOTAVAIL, ENXIO, ENODEV).
bool isFatalSocketReadError(int err);

// Sleeps d, or less when stop is requested; false when stopped.
bool sleepWithContext(std::stop_token stop, base::Duration d);

// How a receive loop ended: stop requested (or the socket closed), a fatal
// read error, or kMaxConsecutiveReadErrors failed reads in a row.
struct receiveEnd {
  enum Kind { kStopped, kFatal, kTooManyErrors } kind = kStopped;
  int err = 0;     // the last read error
  int errors = 0;  // failed reads in a row
};
inline constexpr int kMaxConsecutiveReadErrors = 8;

// The receive loop of every relay socket and console stream socket: reads
// datagrams into buf and hands each one (the result and buf) to
// onDatagram, which returns false to end the loop. A failed read is retried
// after a back-off of 10 ms doubling up to 250 ms; EINTR at once.
template <class F>
receiveEnd receiveWithBackoff(relaySocket& sock, std::stop_token stop, std::span<uint8_t> buf,
                              F&& onDatagram) {
  constexpr base::Duration kBaseDelay = std::chrono::milliseconds(10);
  constexpr base::Duration kMaxDelay = std::chrono::milliseconds(250);
  int errors = 0;
  base::Duration delay = kBaseDelay;
  for (;;) {
    relaySocket::ReceiveResult r = sock.receive(buf);
    if (stop.stop_requested() || sock.isClosed()) return {receiveEnd::kStopped, 0, errors};
    if (r.err != 0) {
      if (r.interrupted || r.err == EINTR) continue;
      if (isFatalSocketReadError(r.err)) return {receiveEnd::kFatal, r.err, errors};
      if (++errors >= kMaxConsecutiveReadErrors) return {receiveEnd::kTooManyErrors, r.err, errors};
      if (!sleepWithContext(stop, delay)) return {receiveEnd::kStopped, 0, errors};
      delay = std::min(delay * 2, kMaxDelay);
      continue;
    }
    errors = 0;
    delay = kBaseDelay;
    if (!onDatagram(r)) return {receiveEnd::kStopped, 0, 0};
  }
}

// The same loop reading with recvmmsg: each pass takes what is waiting (at
// most the batch's count, which bounds the work of one pass) and hands the
// whole batch to onBatch, which returns false to end the loop. A socket
// shut down by closeOnce() reads as an empty batch and ends it.
template <class F>
receiveEnd receiveBatchWithBackoff(relaySocket& sock, std::stop_token stop,
                                   network::RecvBatch& batch, F&& onBatch) {
  constexpr base::Duration kBaseDelay = std::chrono::milliseconds(10);
  constexpr base::Duration kMaxDelay = std::chrono::milliseconds(250);
  int errors = 0;
  base::Duration delay = kBaseDelay;
  for (;;) {
    const int n = batch.Read(sock.fd());
    if (stop.stop_requested() || sock.isClosed()) return {receiveEnd::kStopped, 0, errors};
    if (n == 0) return {receiveEnd::kStopped, 0, errors};
    if (n < 0) {
      const int err = -n;
      if (err == EINTR) continue;
      if (isFatalSocketReadError(err)) return {receiveEnd::kFatal, err, errors};
      if (++errors >= kMaxConsecutiveReadErrors) return {receiveEnd::kTooManyErrors, err, errors};
      if (!sleepWithContext(stop, delay)) return {receiveEnd::kStopped, 0, errors};
      delay = std::min(delay * 2, kMaxDelay);
      continue;
    }
    errors = 0;
    delay = kBaseDelay;
    if (!onBatch(batch)) return {receiveEnd::kStopped, 0, 0};
  }
}

}  // namespace ombrix::relay
