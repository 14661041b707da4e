// Helpers every relay and session test shares: a private directory that is
// removed with everything in it, an envelope sealed without the sealing
// functions' checks, UDP sockets on loopback with a bounded receive, and a
// count of log lines.
#pragma once

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/bytes.h"
#include "network/addr.h"
#include "network/socket.h"
#include "protocol/crypto.h"
#include "protocol/seal.h"
#include "protocol/wire.h"

namespace ombrix::testsupport {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ombrix-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char* p = ::mkdtemp(buf.data());
    path_ = p ? p : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An envelope sealed without any of the sealing functions' checks (any
// type, any counter, even 0): what a broken or hostile phone could send.
inline std::vector<uint8_t> SealUnchecked(uint8_t type, uint64_t sessionId, uint64_t counter,
                                          std::span<const uint8_t> pt, const protocol::AEAD& aead) {
  std::vector<uint8_t> out(pt.size() + protocol::kEnvelopeOverhead);
  out[0] = protocol::kProtocolVersion;
  out[1] = type;
  base::PutU64(out.data() + 2, sessionId);
  base::PutU64(out.data() + 10, counter);
  const auto nonce = protocol::MakeNonce(counter);
  aead.Seal(std::span<uint8_t>(out).subspan(protocol::kEnvelopeHeaderSize), nonce,
            std::span<const uint8_t>(out).first(protocol::kEnvelopeHeaderSize), pt);
  return out;
}

// One raw datagram from fd within timeout (0: only what is already
// queued); from, when given, gets the sender.
inline std::optional<std::vector<uint8_t>> RecvRaw(int fd, std::chrono::milliseconds timeout,
                                                   network::UDPEndpoint* from = nullptr) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    network::RecvResult r = network::RecvFrom(fd, buf, static_cast<int>(timeout.count()));
    if (r.status == network::RecvStatus::kInterrupted) continue;
    if (r.status != network::RecvStatus::kOk) return std::nullopt;
    buf.resize(r.size);
    if (from) *from = r.from;
    return buf;
  }
}

// Everything already queued on fd.
inline std::vector<std::vector<uint8_t>> DrainQueued(int fd) {
  std::vector<std::vector<uint8_t>> out;
  while (auto d = RecvRaw(fd, std::chrono::milliseconds(0))) out.push_back(std::move(*d));
  return out;
}

// A plain UDP socket on loopback: 127.0.0.1 (or ip), or ::1.
inline network::UDPSocket LoopbackSocket(bool ipv6 = false, const std::string& ip = "127.0.0.1") {
  auto s = ipv6 ? network::ListenUDP6OnlyOnInterface("[::1]:0", "")
                : network::ListenUDP4OnInterface(ip + ":0", "");
  return s.ok() ? std::move(s.value()) : network::UDPSocket();
}

// A TCP listener on 127.0.0.1 with an ephemeral port, which goes to port;
// rcvbuf > 0 sets its receive buffer first (accepted connections inherit
// it). -1 when the socket cannot be made.
inline int ListenLoopbackTCP(uint16_t* port, int backlog = 8, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return fd;
}

// A peer of the relay on loopback (a phone's socket, a console, a LAN
// service): its socket and address, receives that give up after a
// timeout, and sends.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(bool ipv6 = false) : sock_(LoopbackSocket(ipv6)) { learnAddress(); }
  explicit LoopbackPeer(const std::string& ip) : sock_(LoopbackSocket(false, ip)) { learnAddress(); }

  const network::UDPEndpoint& endpoint() const { return local_; }
  uint16_t port() const { return local_.port; }
  int fd() const { return sock_.fd(); }

  // One datagram, or nothing within timeout_ms.
  std::optional<std::vector<uint8_t>> Receive(int timeout_ms = 1000) {
    return RecvRaw(sock_.fd(), std::chrono::milliseconds(timeout_ms));
  }
  struct Datagram {
    std::vector<uint8_t> data;
    network::UDPEndpoint from;
  };
  // The same with its sender.
  std::optional<Datagram> ReceiveFrom(int timeout_ms = 1000) {
    Datagram d;
    auto data = RecvRaw(sock_.fd(), std::chrono::milliseconds(timeout_ms), &d.from);
    if (!data) return std::nullopt;
    d.data = std::move(*data);
    return d;
  }
  // Everything that arrives within timeout_ms of the last datagram.
  std::vector<std::vector<uint8_t>> Drain(int timeout_ms = 50) {
    std::vector<std::vector<uint8_t>> out;
    while (auto d = Receive(timeout_ms)) out.push_back(std::move(*d));
    return out;
  }
  bool SendTo(std::span<const uint8_t> data, const network::UDPEndpoint& to) {
    return network::SendTo(sock_.fd(), data, to);
  }
  bool SendTo(const std::vector<uint8_t>& data, const network::UDPEndpoint& to) {
    return SendTo(std::span<const uint8_t>(data), to);
  }

 private:
  void learnAddress() {
    if (auto ep = sock_.LocalEndpoint()) local_ = *ep;
  }

  network::UDPSocket sock_;
  network::UDPEndpoint local_;
};

// How many of the log lines contain needle.
inline int CountLines(const std::vector<std::string>& lines, const std::string& needle) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

}  // namespace ombrix::testsupport
