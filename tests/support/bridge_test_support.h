// The fixture of the bridge tests: a TCP service on loopback, reads and
// close checks on its connections, and the stream fixture with bridge
// ports allowed and the phone's side of bridge opens and data.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "support/media_test_support.h"

namespace ombrix::relay::testing {

namespace pr = ombrix::protocol;

// The capabilities of the fixture's phone.
inline constexpr uint16_t kCaps = 0x7F;

// A TCP service on 127.0.0.1 with an ephemeral port.
class LANService {
 public:
  explicit LANService(int rcvbuf = 0) { fd_ = ombrix::testsupport::ListenLoopbackTCP(&port_, 64, rcvbuf); }
  ~LANService() {
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // The next accepted connection, or -1.
  int Accept(int timeout_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return -1;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) conns_.push_back(c);
    return c;
  }
  void Close(int c) {
    conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
    ::close(c);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> conns_;
};

// Reads exactly n bytes (or until EOF / timeout).
inline std::string ReadN(int fd, size_t n, int timeout_ms = 2000) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) != 1) break;
    char buf[65536];
    ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

// True when the peer closed fd within timeout_ms (EOF or reset).
inline bool SeesClose(int fd, int timeout_ms = 1000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) != 1) return false;
    char buf[4096];
    ssize_t k = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The fixture with TCP ports allowed.
struct BridgeFixture : StreamFixture {
  explicit BridgeFixture(std::vector<uint16_t> tcpPorts, std::vector<uint16_t> udpPorts = {})
      : StreamFixture(StreamFixtureOptions{.extraUDPPorts = udpPorts, .extraTCPPorts = tcpPorts}) {}

  std::optional<pr::BridgeOpenResult> OpenTCP(uint16_t id, uint16_t port, const std::string& ip = "127.0.0.1",
                                              int timeout_ms = 6000) {
    SendReliable(pr::kChannelTCPBridge, pr::kTCPOpen, pr::EncodeBridgeOpen({id, port, ip}));
    auto m = Await(pr::kChannelTCPBridge, pr::kTCPOpenResult, timeout_ms);
    if (!m) return std::nullopt;
    return pr::DecodeBridgeOpenResult(m->Body);
  }
  std::optional<pr::BridgeOpenResult> OpenUDP(uint16_t id, uint16_t port, const std::string& ip = "127.0.0.1") {
    SendReliable(pr::kChannelUDPBridge, pr::kUDPOpen, pr::EncodeBridgeOpen({id, port, ip}));
    auto m = Await(pr::kChannelUDPBridge, pr::kUDPOpenResult);
    if (!m) return std::nullopt;
    return pr::DecodeBridgeOpenResult(m->Body);
  }
  // TCP data of one stream from the inbox until n bytes arrived.
  std::string TakeTCP(uint16_t id, size_t n, int timeout_ms = 2000, size_t* messages = nullptr) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      auto m = Await(pr::kChannelTCPBridge, pr::kTCPData, 50);
      if (!m) continue;
      auto d = pr::DecodeBridgeData(m->Body);
      if (!d || d->id != id) continue;
      out.append(reinterpret_cast<const char*>(d->data.data()), d->data.size());
      if (messages) (*messages)++;
    }
    return out;
  }
  // Like Pump, and the relay's ack datagrams acknowledge the phone's frames.
  bool PumpWithAcks(int timeout_ms) {
    auto d = phone->socket().Receive(timeout_ms);
    if (!d) return false;
    auto o = pr::OpenWithAEAD(*d, &*phone->sessionAEAD);
    if (!o) return true;
    if (o->type == pr::kTypeReliableAck) {
      rc->ProcessAck(o->plaintext);
    } else if (o->type == pr::kTypeReliableData) {
      auto rr = rc->Receive(o->plaintext);
      if (rr.ok) phone->send(pr::kTypeReliableAck, rr.ack);
      for (auto& m : rr.messages) inbox.push_back(std::move(m));
    }
    return true;
  }
  // Sends data on a stream, at most 32 frames unacknowledged (the relay
  // parks 64 frames ahead at most). False when the relay closed the stream.
  size_t SendTCP(uint16_t id, size_t total, int timeout_ms = 10000) {
    std::vector<uint8_t> chunk(890, 'q');
    size_t sent = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (sent < total && std::chrono::steady_clock::now() < until) {
      while (rc->UnackedCount() < 32 && sent < total) {
        SendReliable(pr::kChannelTCPBridge, pr::kTCPData, pr::EncodeBridgeData(id, chunk));
        sent += chunk.size();
      }
      PumpWithAcks(20);
      for (const auto& m : inbox) {
        if (m.Channel == pr::kChannelTCPBridge && m.SubType == pr::kTCPClose) return sent;
      }
    }
    return sent;
  }
  size_t TCPBridges() {
    auto s = Session();
    if (!s) return 0;
    auto l = RelayServerPeer::Lock(*relay);
    return RelayServerPeer::bridges(*s).tcpCount();
  }
  size_t UDPBridges() {
    auto s = Session();
    if (!s) return 0;
    auto l = RelayServerPeer::Lock(*relay);
    return RelayServerPeer::bridges(*s).udpCount();
  }
};

inline size_t CountDir(const char* path) {
  size_t n = 0;
  if (DIR* d = ::opendir(path)) {
    while (::readdir(d)) n++;
    ::closedir(d);
  }
  return n;
}

}  // namespace ombrix::relay::testing
