// Everything a phone sends to the relay port: probes, hellos (the session
// handshake) and the datagrams of a session. Malformed or unauthenticated
// datagrams are dropped silently: no reply, no log line.
#include <algorithm>

#include "base/random.h"
#include "base/strings.h"
#include "protocol/seal.h"
#include "protocol/wire.h"
#include "relay/realtime.h"
#include "relay/server.h"
#include "relay/session.h"

namespace ombrix::relay {

namespace {

bool sameAddr(const network::UDPEndpoint& a, const network::UDPEndpoint& b) {
  return udpAddrEqual(&a, &b);
}

}  // namespace

bool RelayServer::allowPairingReplyLocked(const network::UDPEndpoint& to, base::MonoTime now) {
  return replyLimiter.allow(to, now, sessions.isProvenAddress(to));
}

void RelayServer::handleInboundDatagram(std::span<const uint8_t> data,
                                        const network::UDPEndpoint& from,
                                        const RelaySocketPtr& sock) {
  if (!sock) return;
  // A STUN binding success on the IPv4 socket answers the relay's own
  // query; it is never an envelope (its first bytes would read as a probe).
  if (!sock->isIPv6 && protocol::IsSTUNBindingSuccess(data)) {
    handleSTUNReply(data, from);
    return;
  }
  // A diagnose run answers no phone.
  if (diagnoseOnly) return;
  auto hdr = protocol::PeekEnvelopeHeader(data);
  if (!hdr) return;
  if (hdr->type == protocol::kTypeProbe) {
    handleProbe(data, from, sock);
  } else if (hdr->type == protocol::kTypeHello) {
    handleHello(data, from, sock);
  } else if (protocol::IsSessionDatagramType(hdr->type)) {
    handleSessionDatagram(data, from, sock);
  }
}

std::shared_ptr<const protocol::AEAD> RelayServer::pairingKey() const {
  std::lock_guard<std::mutex> l(mu);
  return pskAEAD;
}

void RelayServer::handleProbe(std::span<const uint8_t> data, const network::UDPEndpoint& from,
                              const RelaySocketPtr& sock) {
  std::shared_ptr<const protocol::AEAD> aead = pairingKey();
  auto opened = protocol::OpenWithAEAD(data, aead.get());
  if (!opened || opened->type != protocol::kTypeProbe) return;
  auto probe = protocol::DecodeProbe(opened->plaintext);
  if (!probe) return;

  base::MonoTime now = clk->Now();
  protocol::Status st;
  bool reply = false;
  bool logIt = false;
  std::string addrText = from.ToString();
  {
    std::lock_guard<std::mutex> l(mu);
    st = statusLocked();
    // The phone reached the relay: no more punching towards it.
    rdv->cancelActivePunchesLocked(from);
    reply = allowPairingReplyLocked(from, now);
    if (reply) logIt = probeLogThrottle.allow(addrText, now);
  }
  if (!reply) {
    counters.unprovenRepliesDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::vector<uint8_t> pong = protocol::EncodePong(probe->echo, probe->token, st);
  auto sealed = protocol::SealWithAEAD(protocol::kTypePong, 0, protocol::RandomNonceCounter(true),
                                       pong, aead.get());
  if (!sealed.ok()) return;
  sock->send(*sealed, from);
  if (logIt) appendLog("收到探测来自 " + addrText + " → 已回 pong");
}

void RelayServer::handleHello(std::span<const uint8_t> data, const network::UDPEndpoint& from,
                              const RelaySocketPtr& sock) {
  std::shared_ptr<const protocol::AEAD> pairing = pairingKey();
  auto opened = protocol::OpenWithAEAD(data, pairing.get());
  if (!opened || opened->type != protocol::kTypeHello) return;
  auto hello = protocol::DecodeHello(opened->plaintext);
  if (!hello) return;

  base::MonoTime now = clk->Now();
  // The phone's device name reaches logs and JSON: valid UTF-8 only, no
  // control characters, bounded length.
  std::string name =
      protocol::SessionClientName(base::SanitizeText(base::Trim(hello->clientName), kMaxClientNameChars));

  std::shared_ptr<sessionState> s;
  uint16_t ackSize = 0;
  uint16_t ackCaps = 0;
  bool reply = false;
  bool created = false;
  protocol::Status st;
  {
    std::lock_guard<std::mutex> l(mu);
    // A stopping or stopped relay takes no new sessions.
    if (!isRunning || !runTasks) return;
    rdv->cancelActivePunchesLocked(from);
    uint16_t caps = protocol::NegotiateCapabilities(hello->capabilities, lowMemMode);
    uint16_t accepted = protocol::AcceptedDatagramSize(hello->requestedSize);

    // A replayed hello of a session that already ended never comes back.
    if (sessions.endedRecently(hello->clientNonce)) return;

    s = sessions.findByClientNonce(hello->clientNonce);
    if (s) {
      // The phone repeated its hello (the hello-ack was lost). Until the
      // session has proven itself with a session datagram, the hello may
      // still move it (address, reply socket and capabilities together);
      // afterwards it only gets the same hello-ack again.
      bool fromSessionAddr = sameAddr(s->clientAddr, from);
      if (!s->hasSessData) {
        s->repath(from, sock, caps);
        s->acceptedSize = accepted;
        s->lastHeard = now;
      }
      reply = replyLimiter.allow(from, now, fromSessionAddr && s->hasSessData);
    } else {
      // Derive the key first: room is made only for a session that can exist.
      std::array<uint8_t, 16> serverNonce{};
      base::RandomBytes(serverNonce);
      auto key = protocol::DeriveSessionKey(secret, hello->clientNonce, serverNonce);
      if (!key.ok()) return;
      auto aead = protocol::AEAD::New(*key);
      if (!aead.ok()) return;

      // The new session is pending until its first session datagram; only
      // the oldest pending one makes room now (see session_table.h).
      while (sessions.pendingCount() >= kMaxPendingSessions) {
        endSessionLocked(sessions.oldestPending()->id, now);
      }

      s = std::make_shared<sessionState>();
      s->id = sessions.newId();
      s->clientNonce = hello->clientNonce;
      s->serverNonce = serverNonce;
      s->sessionAEAD.emplace(std::move(aead.value()));
      s->clientName = name;
      s->repath(from, sock, caps);
      s->acceptedSize = accepted;
      s->connectedAt = now;
      s->connectedAtUnix = clk->UnixNow();
      s->lastHeard = now;
      sessions.insert(s);
      totalSessions++;
      created = true;
      spawnRunTaskLocked([this, s](std::stop_token stop) {
        realtimeScope rt("ombrix-downlink", pinMediaThreads);
        SessionDownlink::Sender snd = s->sender(&counters, clk);
        snd.log = [this](std::string_view line) { appendLog(line); };
        s->downlink.Run(stop, snd);
      });
      reply = allowPairingReplyLocked(from, now);
    }
    ackSize = s->acceptedSize;
    ackCaps = s->capabilities;
    st = statusLocked();
  }

  if (reply) {
    std::vector<uint8_t> ack =
        protocol::EncodeHelloAckWithCaps(s->id, s->serverNonce, ackSize, ackCaps, st);
    auto sealed = protocol::SealWithAEAD(protocol::kTypeHelloAck, s->id,
                                         protocol::RandomNonceCounter(true), ack, pairing.get());
    if (sealed.ok()) sock->send(*sealed, from);
  } else {
    counters.unprovenRepliesDropped.fetch_add(1, std::memory_order_relaxed);
  }
  if (created) {
    appendLog("手机已接入：" + name + " via " + from.ToString() +
              std::string(protocol::CapabilityLabel(ackCaps)));
    notifyChange(false);
  }
}

// ---- Session datagrams: decode, find, open, validate, dispatch, finish ----

// An opened session datagram.
struct RelayServer::sessionDatagram {
  uint8_t type = 0;
  uint64_t counter = 0;
  std::span<const uint8_t> payload;
  base::MonoTime now{};
};

// What handling a datagram under mu leaves to do after it is released.
// Replies are sealed under mu and sent after.
struct RelayServer::sessionEffects {
  std::vector<protocol::DeliveredMessage> delivered;
  std::vector<uint8_t> reliableAck;    // sealed
  std::vector<uint8_t> pingReply;      // sealed
  std::vector<uint8_t> probeReply;     // sealed, sent with don't-fragment
  std::optional<protocol::NackRequest> nack;
  std::optional<protocol::LinkReport> report;
  std::span<const uint8_t> uplink;     // into the datagram's plaintext
  RelaySocketPtr uplinkSock;
  network::UDPEndpoint uplinkTarget;
  std::shared_ptr<UDPBridge> bridge;
  std::span<const uint8_t> bridgePayload;
  std::vector<std::string> logLines;
  base::MonoTime now{};
  RelaySocketPtr replySock;
  network::UDPEndpoint clientAddr;
};

std::shared_ptr<sessionState> RelayServer::findRunningSession(uint64_t id) const {
  std::lock_guard<std::mutex> l(mu);
  if (!isRunning) return nullptr;
  return sessions.find(id);
}

void RelayServer::handleSessionDatagram(std::span<const uint8_t> data,
                                        const network::UDPEndpoint& from,
                                        const RelaySocketPtr& sock) {
  auto hdr = protocol::PeekEnvelopeHeader(data);
  if (!hdr) return;
  std::shared_ptr<sessionState> s = findRunningSession(hdr->sessionId);
  if (!s) return;
  // Opening happens outside any lock; the AEAD is set once and never changes.
  auto opened = protocol::OpenWithAEAD(data, s->sessionAEAD ? &*s->sessionAEAD : nullptr);
  if (!opened) return;
  const sessionDatagram d{opened->type, opened->counter, opened->plaintext, clk->Now()};
  sessionEffects out;
  out.now = d.now;
  {
    std::lock_guard<std::mutex> l(mu);
    // The session may have ended (or the relay stopped) while it was opened.
    if (!sessionLiveLocked(s)) return;
    applySessionDatagramLocked(*s, d, from, sock, out);
  }
  finishSessionDatagram(s, out);
}

bool RelayServer::sessionLiveLocked(const std::shared_ptr<sessionState>& s) const {
  return isRunning && s && sessions.find(s->id) == s;
}

// Validation: the replay window, proof of life and the migration rule;
// then the datagram's own work.
void RelayServer::applySessionDatagramLocked(sessionState& s, const sessionDatagram& d,
                                             const network::UDPEndpoint& from,
                                             const RelaySocketPtr& sock, sessionEffects& out) {
  bool advanced = false;
  if (!s.acceptCounter(d.counter, &advanced)) return;
  s.lastHeard = d.now;
  if (!s.hasSessData) {
    // The session proves itself: at the limit the least recently heard
    // proven session makes room for it.
    s.hasSessData = true;
    const size_t limit = static_cast<size_t>(std::max(1, effectiveMaxSessionsLocked()));
    while (sessions.provenCount() > limit) {
      auto victim = sessions.provenVictim(&s);
      if (!victim) break;
      out.logLines.push_back("已断开 " + victim->clientName + " (" + victim->clientAddr.ToString() +
                             ")：新手机 " + s.clientName + " (" + from.ToString() + ") 接入，已达最大并发 " +
                             std::to_string(limit) + " 台（可在控制台或用 --max-sessions 调高）");
      endSessionLocked(victim->id, d.now);
    }
  }
  // Only a datagram that moved the window forward may move the session.
  if (advanced) {
    if (auto old = s.moveTo(from, sock)) {
      migrations++;
      out.logLines.push_back("连接无感迁移：" + *old + " → " + from.ToString());
    }
  }
  dispatchSessionDatagramLocked(s, d, out);
  out.replySock = s.replySock;
  out.clientAddr = s.clientAddr;
}

void RelayServer::dispatchSessionDatagramLocked(sessionState& s, const sessionDatagram& d,
                                                sessionEffects& out) {
  switch (d.type) {
    case protocol::kTypeReliableData: {
      protocol::ReliableReceiveResult rr = s.reliable.Receive(d.payload);
      if (!rr.ok) break;
      out.delivered = std::move(rr.messages);
      if (auto sealed = s.seal(protocol::kTypeReliableAck, rr.ack); sealed.ok()) {
        out.reliableAck = std::move(sealed.value());
      }
      break;
    }
    case protocol::kTypeReliableAck:
      s.reliable.ProcessAck(d.payload);
      break;
    case protocol::kTypeMedia: {
      auto media = protocol::DecodeMedia(d.payload);
      if (!media || !s.stream.open()) break;
      if (!s.acceptUplink(media->seq, media->flags)) {
        counters.UplinkDuplicate(s.counters);
        break;
      }
      counters.Forwarded(s.counters, media->payload.size());
      out.uplink = media->payload;
      out.uplinkSock = s.stream.sock;
      out.uplinkTarget = *s.stream.target;
      break;
    }
    case protocol::kTypeNack:
      out.nack = protocol::DecodeNack(d.payload);
      break;
    case protocol::kTypeLinkReport:
      out.report = protocol::DecodeLinkReport(d.payload);
      if (out.report && out.report->fecRecovered != 0) {
        counters.ClientRecovered(s.counters, out.report->fecRecovered);
      }
      break;
    case protocol::kTypeBridgeDatagram: {
      auto bd = protocol::DecodeBridgeDatagram(d.payload);
      if (!bd) break;
      auto b = s.bridges.udp(bd->channelId);
      if (!b || b->isClosed()) break;
      counters.Forwarded(s.counters, bd->payload.size());
      out.bridge = std::move(b);
      out.bridgePayload = bd->payload;
      break;
    }
    case protocol::kTypePing: {
      auto reply = protocol::BuildPingReply(d.payload, s.capabilities, relayClockMillis(d.now));
      if (auto sealed = s.seal(protocol::kTypePing, reply); sealed.ok()) {
        out.pingReply = std::move(sealed.value());
      }
      break;
    }
    case protocol::kTypeBye:
      out.logLines.push_back("手机主动断开：" + sessionSummary(s));
      endSessionLocked(s.id, d.now);
      break;
    case protocol::kTypePathProbe: {
      auto reply = protocol::BuildPathProbeReply(d.payload);
      if (!reply) break;
      if (auto sealed = s.seal(protocol::kTypePathProbeReply, *reply); sealed.ok()) {
        out.probeReply = std::move(sealed.value());
      }
      break;
    }
    default:
      break;  // proof of life only
  }
}

// With mu released: the downlink's events, replies and forwarding (in this
// order), delivered messages, log lines.
void RelayServer::finishSessionDatagram(const std::shared_ptr<sessionState>& s,
                                        sessionEffects& out) {
  if (out.nack) s->downlink.OnNack(*out.nack, out.now);
  if (out.report) s->downlink.OnLinkReport(*out.report, out.now);
  if (out.replySock) {
    if (!out.pingReply.empty()) out.replySock->send(out.pingReply, out.clientAddr);
    if (!out.probeReply.empty()) out.replySock->sendDontFragment(out.probeReply, out.clientAddr);
    if (!out.reliableAck.empty()) out.replySock->send(out.reliableAck, out.clientAddr);
  }
  if (out.uplinkSock) out.uplinkSock->send(out.uplink, out.uplinkTarget);
  if (out.bridge) out.bridge->forward(out.bridgePayload);
  for (const protocol::DeliveredMessage& m : out.delivered) {
    if (reliableTap) reliableTap(s->id, m);
    handleReliableMessage(s, m.Channel, m.SubType, m.Body);
  }
  for (const std::string& line : out.logLines) appendLog(line);
}

}  // namespace ombrix::relay
