/*
 * Creates the relay's UDP sockets, guards their sends and turns the network layer's receive
 * statuses into errno values. A socket comes from Listen or Wrap and is then shared by its reader
 * and its senders. Sends refuse once closeOnce() has set the closed flag, while the descriptor
 * stays open until the last holder is gone. The errno chosen in receive() decides whether
 * receiveWithBackoff retries at once, backs off or retires the socket.
 */
#include "relay/relay_socket.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>

namespace ombrix::relay {

relaySocket::relaySocket(network::UDPSocket sock, bool ipv6, std::string host, uint16_t port,
                         std::string bind)
    : isIPv6(ipv6),
      boundHost(std::move(host)),
      localPort(port),
      bindAddr(std::move(bind)),
      conn(std::move(sock)) {}

// The descriptor is closed here, once the last holder has let go.
relaySocket::~relaySocket() = default;

std::shared_ptr<relaySocket> relaySocket::Wrap(network::UDPSocket sock, std::string bind) {
  // Family and address are read before the socket is moved into the new object. An address that
  // cannot be read gives port 0, not a failure.
  bool v6 = sock.IsIPv6();
  auto local = sock.LocalEndpoint();
  std::string host;
  if (v6 && local) host = local->ip.ToString();
  uint16_t port = local ? local->port : 0;
  return std::make_shared<relaySocket>(std::move(sock), v6, host, port, std::move(bind));
}

base::Result<std::shared_ptr<relaySocket>> relaySocket::Listen(bool ipv6, const std::string& host,
                                                               uint16_t port,
                                                               const std::string& iface) {
  std::string local;
  if (ipv6) {
    // IPv6 text needs brackets to keep the port apart: "::1" and 9000 give "[::1]:9000", an empty
    // host "[::]:9000". For IPv4 an empty host gives ":9000".
    local = (host.empty() ? std::string("[::]") : "[" + host + "]") + ":" + std::to_string(port);
  } else {
    local = host + ":" + std::to_string(port);
  }
  auto sock = ipv6 ? network::ListenUDP6OnlyOnInterface(local, iface)
                   : network::ListenUDP4OnInterface(local, iface);
  if (!sock.ok()) return sock.error();
  auto ep = sock->LocalEndpoint();
  if (!ep) return base::Err("getsockname failed");
  uint16_t bound = ep->port;
  return std::make_shared<relaySocket>(std::move(sock.value()), ipv6, ipv6 ? host : std::string(),
                                       bound);
}

base::Status relaySocket::closeOnce() {
  // Of several threads closing at once, the exchange lets exactly one do the shutdown; the others
  // return OK without waiting for it.
  bool expected = false;
  if (!closed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return base::OkStatus();
  }
  // Wakes a receive blocked on this socket; the descriptor stays open until
  // the last holder lets go (destructor), so its number is never reused
  // under a thread that still holds it.
  if (!conn.Shutdown()) return base::Err("shutdown failed");
  return base::OkStatus();
}

bool relaySocket::send(std::span<const uint8_t> data, const network::UDPEndpoint& addr) {
  if (!conn.valid() || isClosed() || !addr.valid()) return false;
  return network::SendTo(conn.fd(), data, addr);
}

size_t relaySocket::sendBatch(network::SendBatch& batch, const network::UDPEndpoint& addr,
                              std::atomic<bool>& gso) {
  if (!conn.valid() || isClosed() || !addr.valid()) return 0;
  return batch.Send(conn.fd(), addr, gso);
}

bool relaySocket::sendWithTTL(std::span<const uint8_t> data, const network::UDPEndpoint& addr,
                              int ttl) {
  if (!conn.valid() || isClosed() || !addr.valid()) return false;
  if (isIPv6 || ttl < 1 || ttl > 255) return network::SendTo(conn.fd(), data, addr);
  return network::SendToWithTTL(conn.fd(), data, addr, ttl);
}

bool relaySocket::sendDontFragment(std::span<const uint8_t> data,
                                   const network::UDPEndpoint& addr) {
  if (!conn.valid() || isClosed() || !addr.valid()) return false;
  return network::SendToDontFragment(conn.fd(), data, addr);
}

relaySocket::ReceiveResult relaySocket::receive(std::span<uint8_t> buf) {
  ReceiveResult r;
  network::RecvResult got = network::RecvFrom(conn.fd(), buf, -1);
  r.n = got.size;
  r.from = got.from;
  switch (got.status) {
    case network::RecvStatus::kOk:
      break;
    // err stays 0, so the cut datagram still reaches onDatagram, which has to look at the flag.
    case network::RecvStatus::kTruncated:
      r.truncated = true;
      break;
    case network::RecvStatus::kInterrupted:
      r.interrupted = true;
      r.err = EINTR;
      break;
    // ESHUTDOWN stands in for a missing errno, so the receive loop sees a fatal error and does not
    // retry.
    case network::RecvStatus::kClosed:
      r.err = got.error != 0 ? got.error : ESHUTDOWN;
      break;
    case network::RecvStatus::kTimeout:
      r.err = EAGAIN;
      break;
    // err must not be 0 here, or the loop would take the failure for a datagram. EIO is retried:
    // the loop waits 10+20+40+80+160+250+250 = 810 ms in all before the eighth failure in a row
    // ends it.
    case network::RecvStatus::kError:
      r.err = got.error != 0 ? got.error : EIO;
      break;
  }
  return r;
}

bool isFatalSocketReadError(int err) { return network::IsFatalSocketReadError(err); }

bool sleepWithContext(std::stop_token stop, base::Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(m);
  // The predicate is always false, so a spurious wake-up does not cut the sleep short; only the
  // stop token or the full time ends it.
  cv.wait_for(l, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace ombrix::relay
