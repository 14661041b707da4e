// UDP bridges of a session: the bridge object (its own socket and target)
// and the relay's pump, which passes on only the target's datagrams as
// bridge datagrams. A failed socket is the one close the relay sends; a
// close asked for by the phone and the session's end send nothing.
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
constexpr const char* kErrUDPBridgeLimit = "本会话的 UDP 通道已达上限（16 条），请先关闭不用的通道";
}  // namespace

// ---------------------------------------------------------------------------
// UDPBridge

void UDPBridge::close() {
  // The first caller does the work and later ones return at once. The phone's close, a replacing
  // open and the pump's own end can all reach this for the same bridge.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // Stop callbacks run on this thread, inside this call. Since the relay calls close() with mu
  // held, a callback on token() must not take mu.
  stop_.request_stop();
  if (sock_) (void)sock_->closeOnce();
}

void UDPBridge::forward(std::span<const uint8_t> payload) {
  if (isClosed() || !sock_) return;
  (void)sock_->send(payload, target_);
}

// Address and port must both match. Both addresses are unmapped first, so two forms of the same
// IPv4 address compare equal.
bool UDPBridge::fromTarget(const network::UDPEndpoint& from) const {
  return from.valid() && from.port == target_.port && from.ip.Unmap() == target_.ip.Unmap();
}

// ---------------------------------------------------------------------------
// UDP bridges

void RelayServer::openUDPBridge(const std::shared_ptr<sessionState>& s, uint16_t id,
                                const network::UDPEndpoint& target) {
  // The outcome is decided under mu and kept in these two variables; the answer and the log line
  // follow once mu is released.
  std::string error;
  bool opened = false;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!sessionLiveLocked(s)) return;
    // Room is checked before the old bridge is touched, so a refused open leaves the existing
    // bridges running.
    if (!s->bridges.udpHasRoom(id)) {
      error = kErrUDPBridgeLimit;
    } else {
      // The old bridge is closed before its pump notices, so that pump finds it closed and sends
      // no close message, which the phone would take for the new bridge of the same id.
      if (auto old = s->bridges.udp(id)) {
        old->close();
        (void)s->bridges.removeUDP(old);
      }
      const localBindTarget bind = resolveLocalBindForTarget(lanIPv4, lanNetmask, lanInterface,
                                                             target.ip.ToString(), bindLoopbackOnly);
      const std::string listen = (bind.sourceIP.empty() ? std::string("0.0.0.0") : bind.sourceIP) + ":0";
      auto sock = network::ListenUDP4OnInterface(listen, bind.iface);
      if (!sock.ok()) {
        error = sock.error_text();
      } else {
        auto b = std::make_shared<UDPBridge>(id, relaySocket::Wrap(std::move(sock.value()), listen), target);
        s->bridges.putUDP(b);
        const bool pin = pinMediaThreads;
        // The task holds shared references to the session and the bridge, so both outlive their
        // removal from the tables while the pump runs.
        if (spawnRunTaskLocked([this, s, b, pin](std::stop_token stop) { pumpUDPBridgeToPhone(stop, s, b, pin); })) {
          opened = true;
        } else {
          (void)s->bridges.removeUDP(b);
          b->close();
          return;  // the run is ending: no answer
        }
      }
    }
  }
  sendReliableToSession(s, pr::kChannelUDPBridge, pr::kUDPOpenResult,
                        pr::EncodeBridgeOpenResult({id, opened, error}));
  if (opened) {
    appendLog("打开通用 UDP 隧道 #" + std::to_string(id) + "：" + target.ip.ToString() + ":" +
              std::to_string(target.port));
  }
}

void RelayServer::pumpUDPBridgeToPhone(std::stop_token runStop, std::shared_ptr<sessionState> s,
                                       std::shared_ptr<UDPBridge> b, bool pin) {
  std::function<void()> unpin;
  if (pin) unpin = platform::PinRealtimeThread();
  // The run's stop and the bridge's stop are merged into one source. Its callback closes the
  // socket, which wakes a blocked receive. A stop requested before this point still works, because
  // a stop_callback then runs as it is constructed.
  std::stop_source stop;
  std::stop_callback onRunStop(runStop, [&stop] { stop.request_stop(); });
  std::stop_callback onBridgeStop(b->token(), [&stop] { stop.request_stop(); });
  std::stop_callback wake(stop.get_token(), [b] { (void)b->sock()->closeOnce(); });

  const uint16_t id = b->channelID();
  std::vector<uint8_t> buf(kUDPBridgeReadSize);
  std::vector<uint8_t> plain(kUDPBridgeReadSize + 4);
  std::vector<uint8_t> sealed(kUDPBridgeReadSize + 104);
  // The channel id goes first, high byte first (258 becomes 1, 2). It never changes, so it is
  // written once and each payload is copied in behind it.
  plain[0] = static_cast<uint8_t>(id >> 8);
  plain[1] = static_cast<uint8_t>(id);
  const SessionDownlink::Sender sender = s->sender(&counters, clk);
  (void)receiveWithBackoff(*b->sock(), stop.get_token(), buf, [&](const relaySocket::ReceiveResult& r) {
    // Only the target's own datagrams, and only whole ones.
    if (r.truncated || !b->fromTarget(r.from)) return true;
    // The path is looked up for each datagram, so a change of path takes effect from the next one.
    auto path = s->downlink.CurrentPath();
    if (!path || !path->sock) return false;  // the downlink closed: the bridge ends
    // The payload starts at byte 2, so a 4-byte "pong" is sealed as 6 bytes. Only the 4 payload
    // bytes are counted as forwarded.
    std::memcpy(plain.data() + 2, buf.data(), r.n);
    auto n = pr::SealWithAEADInto(sealed, pr::kTypeBridgeDatagram, sender.sessionId, sender.nonces->Next(),
                                  {plain.data(), r.n + 2}, sender.aead);
    // A failed seal loses this one datagram; the bridge stays open.
    if (!n.ok()) return true;
    if (path->sock->send({sealed.data(), *n}, path->to)) counters.Forwarded(s->counters, r.n);
    return true;
  });

  // This must be read before the close() below, which would make it true in every case. False
  // means that nobody asked for the close, so the phone has to be told.
  const bool wasClosed = b->isClosed();
  {
    std::lock_guard<std::mutex> l(mu);
    (void)s->bridges.removeUDP(b);
  }
  b->close();
  if (!wasClosed && !runStop.stop_requested()) {
    sendReliableToSession(s, pr::kChannelUDPBridge, pr::kUDPClose, pr::EncodeBridgeClose(id));
  }
  if (unpin) unpin();
}

void RelayServer::closeUDPBridgeByPhone(const std::shared_ptr<sessionState>& s, uint16_t id) {
  std::lock_guard<std::mutex> l(mu);
  if (!sessionLiveLocked(s)) return;
  auto b = s->bridges.udp(id);
  // A repeated or late close finds no bridge and is ignored.
  if (!b) return;
  b->close();
  (void)s->bridges.removeUDP(b);
}

}  // namespace ombrix::relay
