// TCP bridges of a session: the bridge object (its connection, write queue
// and close flags) and the relay's task that connects, answers the open,
// starts the writer and then reads the LAN connection, sending 896-byte
// chunks as TCP data within the session's reliable window of 40 frames.
// The connect takes at most 4 s and is cancelled with the run.
//
// Who sends a close: only the relay side ending a bridge (the LAN service
// closed, a write failed, the write queue overflowed). A close asked for by
// the phone, a replaced bridge and the session's end send nothing.
#include "relay/bridges.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "base/strings.h"
#include "network/socket.h"
#include "platform/platform.h"
#include "protocol/seal.h"
#include "protocol/wire.h"
#include "relay/server.h"
#include "relay/session.h"

namespace ombrix::relay {

namespace pr = ombrix::protocol;

namespace {
// Refusal beyond the per-session cap (the protocol leaves this text open;
// it says what to do).
constexpr const char* kErrTCPBridgeLimit = "本会话的 TCP 连接已达上限（16 条），请先关闭不用的连接";
}  // namespace

// ---------------------------------------------------------------------------
// TCPBridge

TCPBridge::~TCPBridge() {
  if (fd_ >= 0) ::close(fd_);
}

TCPBridge::writeResult TCPBridge::write(std::span<const uint8_t> data) {
  if (data.empty()) return writeResult::kDropped;
  int fd = -1;
  {
    std::lock_guard<std::mutex> l(closeMu);
    if (closed_) return writeResult::kDropped;
    if (queued_ + data.size() <= kTCPBridgeWriteQueueLimit) {
      writeQ.emplace_back(data.begin(), data.end());
      queued_ += data.size();
      writeCond.notify_one();
      return writeResult::kQueued;
    }
    closed_ = true;
    writeQ.clear();
    queued_ = 0;
    fd = fd_;
    writeCond.notify_all();
  }
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  return writeResult::kOverflow;
}

void TCPBridge::closeWithPeerFlag(bool byPeer) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> l(closeMu);
    if (byPeer) closedByPeer_ = true;
    if (closed_) return;
    closed_ = true;
    writeQ.clear();
    queued_ = 0;
    fd = fd_;
    writeCond.notify_all();
  }
  // Wakes the reader and the writer; the descriptor stays open until the
  // bridge is destroyed, so its number cannot be reused under them.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool TCPBridge::isClosed() const {
  std::lock_guard<std::mutex> l(closeMu);
  return closed_;
}

bool TCPBridge::isClosedByPeer() const {
  std::lock_guard<std::mutex> l(closeMu);
  return closedByPeer_;
}

bool TCPBridge::attach(int fd) {
  std::lock_guard<std::mutex> l(closeMu);
  if (closed_ || fd_ >= 0) return false;
  fd_ = fd;
  return true;
}

int TCPBridge::fd() const {
  std::lock_guard<std::mutex> l(closeMu);
  return fd_;
}

size_t TCPBridge::queuedBytes() const {
  std::lock_guard<std::mutex> l(closeMu);
  return queued_;
}

void TCPBridge::runWriter() {
  for (;;) {
    std::vector<uint8_t> chunk;
    int fd;
    {
      std::unique_lock<std::mutex> l(closeMu);
      writeCond.wait(l, [&] { return closed_ || !writeQ.empty(); });
      if (closed_) return;
      chunk = std::move(writeQ.front());
      writeQ.pop_front();
      queued_ -= chunk.size();
      fd = fd_;
    }
    size_t off = 0;
    while (off < chunk.size()) {
      ssize_t n = ::send(fd, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close();  // the reader ends and sends the close message
        return;
      }
      off += static_cast<size_t>(n);
    }
  }
}

// ---------------------------------------------------------------------------
// Reason texts

std::string formatTCPOpenError(int err, const std::string& text, uint16_t port) {
  if (err == 0 && text.empty()) return "";
  if (err == ECONNREFUSED || base::ToLower(text).find("connection refused") != std::string::npos) {
    return "主机拒绝连接（端口 " + std::to_string(port) + " 未开放，主机可能仍在待机或刚唤醒中）";
  }
  if (err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN) {
    return "家庭局域网内暂时联系不上主机（" + text + "）";
  }
  return text;
}

namespace {

struct connectResult {
  int fd = -1;
  int err = 0;
  std::string text;
};

connectResult connectFailed(int fd, int err, const std::string& what) {
  if (fd >= 0) ::close(fd);
  return {-1, err, what + ": " + std::strerror(err)};
}

// An IPv4 TCP connection to target within the time-out, from the bind
// address and interface when there are any; ends early when stop is
// requested or closed() turns true (err ECANCELED).
connectResult connectTCP4(const network::UDPEndpoint& target, const localBindTarget& bind,
                          bool loopbackOnly, std::stop_token stop, const std::function<bool()>& closed,
                          base::Duration timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return connectFailed(-1, errno, "socket");
  if (!loopbackOnly) {
    if (!bind.iface.empty()) (void)network::BindRawSocketToInterface(fd, false, bind.iface);
    if (!bind.sourceIP.empty()) {
      auto ip = network::IPAddr::Parse(bind.sourceIP);
      if (ip && ip->Unmap().is_v4()) {
        sockaddr_storage ss{};
        socklen_t len = network::UDPEndpoint(ip->Unmap(), 0).ToSockaddr(&ss, AF_INET);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return connectFailed(fd, errno, "bind");
      }
    }
  }
  sockaddr_storage ss{};
  socklen_t len = target.ToSockaddr(&ss, AF_INET);
  const std::string dest = "dial tcp " + target.ToString();
  if (len == 0) return connectFailed(fd, EINVAL, dest);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    return connectFailed(fd, errno, dest);
  }
  const base::MonoTime deadline = base::MonoClock::now() + timeout;
  for (;;) {
    if (stop.stop_requested() || (closed && closed())) return connectFailed(fd, ECANCELED, dest);
    const base::Duration left = deadline - base::MonoClock::now();
    if (left <= base::Duration::zero()) return connectFailed(fd, ETIMEDOUT, dest);
    pollfd p{fd, POLLOUT, 0};
    // Short waits: a cancelled run or a replaced bridge ends the attempt soon.
    const int ms = static_cast<int>(
        std::min<int64_t>(20, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno != EINTR) return connectFailed(fd, errno, dest);
    if (n <= 0) continue;
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return connectFailed(fd, soerr, dest);
    break;
  }
  // The reader and writer block on the connection.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {fd, 0, ""};
}

}  // namespace

// ---------------------------------------------------------------------------
// TCP bridges

void RelayServer::openTCPBridge(const std::shared_ptr<sessionState>& s, uint16_t id,
                                const std::string& target, uint16_t port) {
  std::string refusal;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!sessionLiveLocked(s)) return;
    if (!s->bridges.tcpHasRoom(id)) {
      refusal = kErrTCPBridgeLimit;
    } else {
      auto b = std::make_shared<TCPBridge>(id);
      const localBindTarget bind =
          resolveLocalBindForTarget(lanIPv4, lanNetmask, lanInterface, target, bindLoopbackOnly);
      const bool loopbackOnly = bindLoopbackOnly;
      s->bridges.putTCP(b);
      if (!spawnRunTaskLocked([this, s, b, target, port, bind, loopbackOnly](std::stop_token stop) {
            runTCPBridge(stop, s, b, target, port, bind, loopbackOnly);
          })) {
        s->bridges.removeTCP(b);
        b->close();
      }
    }
  }
  if (!refusal.empty()) {
    sendReliableToSession(s, pr::kChannelTCPBridge, pr::kTCPOpenResult,
                          pr::EncodeBridgeOpenResult({id, false, refusal}));
  }
}

void RelayServer::runTCPBridge(std::stop_token stop, std::shared_ptr<sessionState> s,
                               std::shared_ptr<TCPBridge> b, std::string target, uint16_t port,
                               localBindTarget bind, bool loopbackOnly) {
  const uint16_t id = b->streamID();
  auto ip = network::IPAddr::Parse(target);
  connectResult c;
  std::optional<int> hooked;
  if (ip && bridgeDialHook) hooked = bridgeDialHook(network::UDPEndpoint(ip->Unmap(), port));
  if (!ip || !ip->Unmap().is_v4()) {
    c = {-1, EINVAL, "invalid IPv4 address " + target};
  } else if (hooked) {
    c = connectFailed(-1, *hooked, "dial tcp " + network::UDPEndpoint(ip->Unmap(), port).ToString());
  } else {
    c = connectTCP4(network::UDPEndpoint(ip->Unmap(), port), bind, loopbackOnly, stop,
                    [&b] { return b->isClosed(); }, kTCPBridgeConnectTimeout);
  }
  if (c.fd < 0) {
    b->close();
    bool current;
    {
      std::lock_guard<std::mutex> l(mu);
      current = s->bridges.removeTCP(b);
    }
    // A bridge replaced by a new open with the same id, closed by the
    // phone or ended with its session has nobody to answer: the phone's
    // id now means another bridge, or nothing.
    if (!current || stop.stop_requested()) return;
    const std::string reason = formatTCPOpenError(c.err, c.text, port);
    appendLog("代连主机 TCP " + target + ":" + std::to_string(port) + " 失败：" + reason);
    sendReliableToSession(s, pr::kChannelTCPBridge, pr::kTCPOpenResult,
                          pr::EncodeBridgeOpenResult({id, false, reason}));
    return;
  }
  if (!b->attach(c.fd)) {
    ::close(c.fd);
    return;
  }
  // Replaced, closed by the phone or ended with its session while it
  // connected: nobody to answer (the connection closes with the bridge).
  if (b->isClosedByPeer()) {
    std::lock_guard<std::mutex> l(mu);
    (void)s->bridges.removeTCP(b);
    return;
  }
  sendReliableToSession(s, pr::kChannelTCPBridge, pr::kTCPOpenResult, pr::EncodeBridgeOpenResult({id, true, ""}));
  {
    std::lock_guard<std::mutex> l(mu);
    if (!spawnRunTaskLocked([b](std::stop_token) { b->runWriter(); })) b->closeWithPeerFlag(true);
  }
  // The run's end wakes a blocked read.
  std::stop_callback onStop(stop, [b] { b->closeWithPeerFlag(true); });

  std::vector<uint8_t> buf(kTCPBridgeReadSize);
  auto closed = [&b] { return b->isClosed(); };
  bool windowFailed = false;
  for (;;) {
    ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (size_t off = 0; off < static_cast<size_t>(n); off += pr::kMaxTCPDataPerMessage) {
      if (!waitSessionReliableWindow(stop, s, closed, kTCPBridgeWindow)) {
        windowFailed = true;
        break;
      }
      const size_t k = std::min(pr::kMaxTCPDataPerMessage, static_cast<size_t>(n) - off);
      sendReliableToSession(s, pr::kChannelTCPBridge, pr::kTCPData,
                            pr::EncodeBridgeData(id, {buf.data() + off, k}));
    }
    if (windowFailed) break;
  }
  if (windowFailed) b->closeWithPeerFlag(true);
  const bool byPeer = b->isClosedByPeer();
  b->close();
  {
    std::lock_guard<std::mutex> l(mu);
    (void)s->bridges.removeTCP(b);
  }
  if (!byPeer) sendReliableToSession(s, pr::kChannelTCPBridge, pr::kTCPClose, pr::EncodeBridgeClose(id));
}

void RelayServer::writeTCPBridge(const std::shared_ptr<sessionState>& s, uint16_t id,
                                 std::span<const uint8_t> data) {
  std::shared_ptr<TCPBridge> b;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!sessionLiveLocked(s)) return;
    b = s->bridges.tcp(id);
    if (!b) return;
    if (b->write(data) != TCPBridge::writeResult::kOverflow) return;
  }
  // The reader sees the closed bridge and sends the close message.
  appendLog("代连主机 TCP #" + std::to_string(id) + " 待写入数据超过 " +
            std::to_string(kTCPBridgeWriteQueueLimit >> 20) + " MiB（局域网服务未读取），已断开");
}

void RelayServer::closeTCPBridgeByPhone(const std::shared_ptr<sessionState>& s, uint16_t id) {
  std::lock_guard<std::mutex> l(mu);
  if (!sessionLiveLocked(s)) return;
  auto b = s->bridges.tcp(id);
  if (!b) return;
  b->closeWithPeerFlag(true);
  (void)s->bridges.removeTCP(b);
}

}  // namespace ombrix::relay
