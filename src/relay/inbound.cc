// Everything a phone sends to the relay port: probes, hellos (the session
// handshake) and the datagrams of a session. Malformed or unauthenticated
// datagrams are dropped silently: no reply, no log line.
#include <algorithm>
#include <bitset>

#include "base/random.h"
#include "base/strings.h"
#include "protocol/seal.h"
#include "protocol/wire.h"
#include "relay/server.h"
#include "relay/session.h"

namespace ombrix::relay {

bool udpAddrEqual(const network::UDPEndpoint* a, const network::UDPEndpoint* b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return a->port == b->port && a->scope_id == b->scope_id && a->ip.Unmap() == b->ip.Unmap();
}

namespace {

bool sameAddr(const network::UDPEndpoint& a, const network::UDPEndpoint& b) {
  return udpAddrEqual(&a, &b);
}

}  // namespace

protocol::Status RelayServer::statusLocked() const {
  protocol::Status st;
  st.name = cfg.Name;
  st.port = boundPort;
  st.lanIPv4 = lanIPv4;
  st.globalIPv6s = globalIPv6s;
  st.externalIPv4 = externalIPv4;
  for (const discovery::ConsoleInfo& c : discoveredHosts) st.hosts.push_back(discovery::ToJson(c));
  st.relayVersion = appVersion;
  st.capabilities = offeredCapabilities();
  st.health = healthDigestLocked();
  return st;
}

protocol::Status RelayServer::currentStatus() const {
  std::lock_guard<std::mutex> l(mu);
  return statusLocked();
}

bool RelayServer::isSessionAddressLocked(const network::UDPEndpoint& addr) const {
  for (const auto& [id, s] : sessions) {
    if (s->hasSessData && sameAddr(s->clientAddr, addr)) return true;
  }
  return false;
}

bool RelayServer::allowUnprovenReplyLocked(const network::UDPEndpoint& to, base::MonoTime now) {
  auto refill = [now](replyBucket& b, double rate, double burst) {
    if (b.last == base::MonoTime{}) {
      b.tokens = burst;
    } else if (now > b.last) {
      b.tokens = std::min(burst, b.tokens + std::chrono::duration<double>(now - b.last).count() * rate);
    }
    b.last = std::max(b.last, now);
  };
  refill(unprovenReplyTotal, kUnprovenRepliesPerSecTotal, kUnprovenReplyBurstTotal);
  if (unprovenReplyTotal.tokens < 1) return false;

  network::IPAddr key = to.ip.Unmap();
  auto it = unprovenReplyBuckets.find(key);
  if (it == unprovenReplyBuckets.end()) {
    if (unprovenReplyBuckets.size() >= kMaxReplyBuckets) {
      // Forget addresses whose bucket has refilled completely: they hold no
      // information any more.
      const base::Duration full = std::chrono::duration_cast<base::Duration>(
          std::chrono::duration<double>(kUnprovenReplyBurstPerAddr / kUnprovenRepliesPerSecPerAddr));
      for (auto b = unprovenReplyBuckets.begin(); b != unprovenReplyBuckets.end();) {
        b = (now - b->second.last >= full) ? unprovenReplyBuckets.erase(b) : std::next(b);
      }
      if (unprovenReplyBuckets.size() >= kMaxReplyBuckets) return false;
    }
    it = unprovenReplyBuckets.emplace(key, replyBucket{}).first;
  }
  refill(it->second, kUnprovenRepliesPerSecPerAddr, kUnprovenReplyBurstPerAddr);
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  unprovenReplyTotal.tokens -= 1;
  return true;
}

void RelayServer::pruneLogThrottleLocked(base::MonoTime now) {
  for (auto it = lastPingLogAt.begin(); it != lastPingLogAt.end();) {
    it = (now - it->second >= std::chrono::seconds(2) || now < it->second) ? lastPingLogAt.erase(it)
                                                                           : std::next(it);
  }
}

bool RelayServer::clientNonceRecentlyEndedLocked(const std::array<uint8_t, 16>& nonce) const {
  return endedNonces.count(nonce) != 0;
}

void RelayServer::rememberEndedNonceLocked(const std::array<uint8_t, 16>& nonce) {
  if (!endedNonces.insert(nonce).second) return;
  endedNonceOrder.push_back(nonce);
  while (endedNonceOrder.size() > kEndedNonceMemory) {
    endedNonces.erase(endedNonceOrder.front());
    endedNonceOrder.pop_front();
  }
}

void RelayServer::handleInboundDatagram(std::span<const uint8_t> data,
                                        const network::UDPEndpoint& from,
                                        const RelaySocketPtr& sock) {
  if (!sock) return;
  // 1. A STUN binding success on the IPv4 socket answers the relay's own
  // query; it is never an envelope (its first bytes would read as a probe).
  if (!sock->isIPv6 && protocol::IsSTUNBindingSuccess(data)) {
    // Seam: hand it to the STUN waiter under mu.
    return;
  }
  // 2. Envelope check.
  auto hdr = protocol::PeekEnvelopeHeader(data);
  if (!hdr) return;
  // 3. Dispatch.
  if (hdr->type == protocol::kTypeProbe) {
    handleProbe(data, from, sock);
  } else if (hdr->type == protocol::kTypeHello) {
    handleHello(data, from, sock);
  } else if (protocol::IsSessionDatagramType(hdr->type)) {
    handleSessionDatagram(data, from, sock);
  }
}

void RelayServer::handleProbe(std::span<const uint8_t> data, const network::UDPEndpoint& from,
                              const RelaySocketPtr& sock) {
  std::shared_ptr<const protocol::AEAD> aead;
  {
    std::lock_guard<std::mutex> l(mu);
    aead = pskAEAD;
  }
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
    // Seam: cancelActivePunchesLocked(from): the phone has reached us.
    reply = isSessionAddressLocked(from) || allowUnprovenReplyLocked(from, now);
    if (reply) {
      if (lastPingLogAt.size() >= kMaxPingLogEntries / 2) pruneLogThrottleLocked(now);
      auto it = lastPingLogAt.find(addrText);
      if (it == lastPingLogAt.end()) {
        if (lastPingLogAt.size() < kMaxPingLogEntries) {
          lastPingLogAt.emplace(addrText, now);
          logIt = true;
        }
      } else if (now - it->second >= std::chrono::seconds(2)) {
        it->second = now;
        logIt = true;
      }
    }
  }
  if (!reply) {
    unprovenRepliesDropped.fetch_add(1, std::memory_order_relaxed);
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
  std::shared_ptr<const protocol::AEAD> pairing;
  {
    std::lock_guard<std::mutex> l(mu);
    pairing = pskAEAD;
  }
  auto opened = protocol::OpenWithAEAD(data, pairing.get());
  if (!opened || opened->type != protocol::kTypeHello) return;
  auto hello = protocol::DecodeHello(opened->plaintext);
  if (!hello) return;

  base::MonoTime now = clk->Now();
  // The phone's device name reaches logs and JSON: valid UTF-8 only, no
  // control characters, bounded length.
  std::string name =
      protocol::SessionClientName(base::SanitizeText(base::Trim(hello->clientName), kMaxClientNameChars));

  uint64_t sessionId = 0;
  std::array<uint8_t, 16> serverNonce{};
  uint16_t ackSize = 0;
  uint16_t ackCaps = 0;
  bool reply = false;
  bool created = false;
  std::string logLine;
  protocol::Status st;
  {
    std::lock_guard<std::mutex> l(mu);
    // A stopping or stopped relay takes no new sessions.
    if (!isRunning || !runTasks) return;
    // Seam: cancelActivePunchesLocked(from).
    uint16_t caps = protocol::NegotiateCapabilities(hello->capabilities, lowMemMode);
    uint16_t accepted = protocol::AcceptedDatagramSize(hello->requestedSize);

    // A replayed hello of a session that already ended never comes back.
    if (clientNonceRecentlyEndedLocked(hello->clientNonce)) return;

    std::shared_ptr<sessionState> existing;
    for (const auto& [id, s] : sessions) {
      if (s->clientNonce == hello->clientNonce) {
        existing = s;
        break;
      }
    }
    if (existing) {
      // The phone repeated its hello (the hello-ack was lost). Until the
      // session has proven itself with a session datagram, the hello may
      // still move it (address, reply socket and capabilities together);
      // afterwards it only gets the same hello-ack again.
      bool fromSessionAddr = sameAddr(existing->clientAddr, from);
      if (!existing->hasSessData) {
        {
          std::lock_guard<std::mutex> dl(existing->dlMu);
          existing->replySock = sock;
          existing->clientAddr = from;
          existing->capabilities = caps;
          if (existing->pacer) existing->pacer->SetPacingEnabled((caps & protocol::kCapPacing) != 0);
        }
        existing->acceptedSize = accepted;
        existing->lastHeard = now;
      }
      sessionId = existing->id;
      serverNonce = existing->serverNonce;
      ackSize = existing->acceptedSize;
      ackCaps = existing->capabilities;
      reply = (fromSessionAddr && existing->hasSessData) || allowUnprovenReplyLocked(from, now);
    } else {
      // Derive the key first: room is made only for a session that can exist.
      base::RandomBytes(serverNonce);
      auto key = protocol::DeriveSessionKey(secret, hello->clientNonce, serverNonce);
      if (!key.ok()) return;
      auto aead = protocol::AEAD::New(*key);
      if (!aead.ok()) return;

      // Make room: sessions that never sent a session datagram go first,
      // then the one heard from least recently (ties: connected earliest).
      const size_t limit = static_cast<size_t>(effectiveMaxSessionsLocked());
      while (!sessions.empty() && sessions.size() >= limit) {
        const sessionState* victim = nullptr;
        for (const auto& [id, s] : sessions) {
          if (!victim) {
            victim = s.get();
            continue;
          }
          auto rank = [](const sessionState* x) {
            return std::make_tuple(x->hasSessData, x->lastHeard, x->connectedAt);
          };
          if (rank(s.get()) < rank(victim)) victim = s.get();
        }
        endSessionLocked(victim->id, now);
      }

      auto s = std::make_shared<sessionState>();
      do {
        s->id = protocol::RandomNonZeroUint64();
      } while (sessions.count(s->id));
      s->clientNonce = hello->clientNonce;
      s->serverNonce = serverNonce;
      s->sessionKey = *key;
      s->sessionAEAD.emplace(std::move(aead.value()));
      s->clientName = name;
      s->capabilities = caps;
      s->acceptedSize = accepted;
      s->pacer = std::make_unique<protocol::DownlinkPacer>((caps & protocol::kCapPacing) != 0);
      s->replySock = sock;
      s->clientAddr = from;
      s->connectedAt = now;
      s->connectedAtUnix = clk->UnixNow();
      s->lastHeard = now;
      sessions[s->id] = s;
      totalSessions++;
      created = true;
      sessionId = s->id;
      ackSize = accepted;
      ackCaps = caps;
      logLine = "手机已接入：" + name + " via " + from.ToString() +
                std::string(protocol::CapabilityLabel(caps));
      std::shared_ptr<sessionState> task = s;
      spawnRunTaskLocked([this, task](std::stop_token st) { sessionDownlinkLoop(st, task); });
      reply = isSessionAddressLocked(from) || allowUnprovenReplyLocked(from, now);
    }
    st = statusLocked();
  }

  if (!reply) unprovenRepliesDropped.fetch_add(1, std::memory_order_relaxed);
  if (reply) {
    std::vector<uint8_t> ack =
        protocol::EncodeHelloAckWithCaps(sessionId, serverNonce, ackSize, ackCaps, st);
    auto sealed = protocol::SealWithAEAD(protocol::kTypeHelloAck, sessionId,
                                         protocol::RandomNonceCounter(true), ack, pairing.get());
    if (sealed.ok()) sock->send(*sealed, from);
  }
  if (created) {
    appendLog(logLine);
    notifyChange(false);
  }
}

void RelayServer::handleSessionDatagram(std::span<const uint8_t> data,
                                        const network::UDPEndpoint& from,
                                        const RelaySocketPtr& sock) {
  auto hdr = protocol::PeekEnvelopeHeader(data);
  if (!hdr) return;
  std::shared_ptr<sessionState> s;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!isRunning) return;
    auto it = sessions.find(hdr->sessionId);
    if (it == sessions.end()) return;
    s = it->second;
  }
  // Opening happens outside any lock; the AEAD is set once and never changes.
  auto opened = protocol::OpenWithAEAD(data, s->sessionAEAD ? &*s->sessionAEAD : nullptr);
  if (!opened) return;
  const std::span<const uint8_t> pt(opened->plaintext);
  const uint8_t type = opened->type;
  const uint64_t id = s->id;
  base::MonoTime now = clk->Now();

  std::vector<protocol::DeliveredMessage> delivered;
  std::optional<std::array<uint8_t, protocol::kReliableAckSize>> ackPayload;
  std::optional<std::vector<uint8_t>> pingReply;
  std::optional<std::vector<uint8_t>> probeReplySealed;
  std::optional<protocol::NackRequest> nack;
  std::optional<protocol::LinkReport> report;
  std::vector<uint8_t> uplink;
  RelaySocketPtr uplinkSock;
  network::UDPEndpoint uplinkTarget;
  std::shared_ptr<udpBridge> bridge;
  std::vector<uint8_t> bridgePayload;
  std::string migrationLog, byeLog;
  RelaySocketPtr replySock;
  network::UDPEndpoint clientAddr;
  uint16_t caps = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!isRunning) return;
    auto it = sessions.find(id);
    if (it == sessions.end() || it->second != s) return;
    const bool wasInit = s->replay.initialized();
    const uint64_t prevHighest = s->replay.highestSeq();
    if (!s->replay.Accept(opened->counter, false)) return;
    // Only a datagram that moved the window forward may move the session:
    // a late, reordered datagram from the old path must not pull it back.
    const bool advanced = !wasInit || (opened->counter & protocol::kCounterMask) > prevHighest;
    s->lastHeard = now;
    s->hasSessData = true;

    if (advanced) {
      if (sameAddr(from, s->clientAddr)) {
        if (sock != s->replySock) {
          std::lock_guard<std::mutex> dl(s->dlMu);
          s->replySock = sock;
        }
      } else {
        std::string oldText = s->clientAddr.ToString();
        {
          std::lock_guard<std::mutex> dl(s->dlMu);
          s->clientAddr = from;
          s->replySock = sock;
          s->fecController.ResetRTTBaseline();
          if (s->pacer) s->pacer->ClearBandwidthCeiling();
        }
        migrations++;
        migrationLog = "连接无感迁移：" + oldText + " → " + from.ToString();
      }
    }

    switch (type) {
      case protocol::kTypeReliableData: {
        protocol::ReliableReceiveResult rr = s->reliable.Receive(pt);
        if (rr.ok) {
          ackPayload = rr.ack;
          delivered = std::move(rr.messages);
        }
        break;
      }
      case protocol::kTypeReliableAck:
        s->reliable.ProcessAck(pt);
        break;
      case protocol::kTypeMedia: {
        auto media = protocol::DecodeMedia(pt);
        if (!media || !s->ps5Target || !s->ps5Sock) break;
        if (media->flags & protocol::kMediaFlagDuplicated) {
          if (!s->uplinkDedup.Accept(media->seq)) {
            s->uplinkDedupDropped.fetch_add(1, std::memory_order_relaxed);
            uplinkDuplicatesDropped.fetch_add(1, std::memory_order_relaxed);
            break;
          }
        } else {
          s->uplinkDedup.Observe(media->seq);
        }
        const uint64_t n = media->payload.size();
        s->packets.fetch_add(1, std::memory_order_relaxed);
        s->bytes.fetch_add(n, std::memory_order_relaxed);
        packetsForwarded.fetch_add(1, std::memory_order_relaxed);
        bytesForwarded.fetch_add(n, std::memory_order_relaxed);
        rateWindowBytes.fetch_add(n, std::memory_order_relaxed);
        uplink.assign(media->payload.begin(), media->payload.end());
        uplinkSock = s->ps5Sock;
        uplinkTarget = *s->ps5Target;
        break;
      }
      case protocol::kTypeNack:
        nack = protocol::DecodeNack(pt);
        break;
      case protocol::kTypeLinkReport:
        report = protocol::DecodeLinkReport(pt);
        if (report && report->fecRecovered != 0) {
          s->fecRecovered.fetch_add(report->fecRecovered, std::memory_order_relaxed);
          clientFECRecovered.fetch_add(report->fecRecovered, std::memory_order_relaxed);
        }
        break;
      case protocol::kTypeBridgeDatagram: {
        auto bd = protocol::DecodeBridgeDatagram(pt);
        if (!bd) break;
        auto b = s->udpBridges.find(bd->channelId);
        if (b == s->udpBridges.end() || !b->second || b->second->isClosed()) break;
        const uint64_t n = bd->payload.size();
        s->packets.fetch_add(1, std::memory_order_relaxed);
        s->bytes.fetch_add(n, std::memory_order_relaxed);
        packetsForwarded.fetch_add(1, std::memory_order_relaxed);
        bytesForwarded.fetch_add(n, std::memory_order_relaxed);
        rateWindowBytes.fetch_add(n, std::memory_order_relaxed);
        bridge = b->second;
        bridgePayload.assign(bd->payload.begin(), bd->payload.end());
        break;
      }
      case protocol::kTypePing:
        pingReply = protocol::BuildPingReply(pt, s->capabilities, relayClockMillis(now));
        break;
      case protocol::kTypeBye:
        byeLog = "手机主动断开：" + sessionSummary(*s);
        endSessionLocked(id, now);
        break;
      case protocol::kTypePathProbe: {
        auto replyPt = protocol::BuildPathProbeReply(pt);
        if (!replyPt) break;
        auto sealed = protocol::SealWithAEAD(protocol::kTypePathProbeReply, id,
                                             s->nextServerNonce(), *replyPt, &*s->sessionAEAD);
        if (sealed.ok()) probeReplySealed = std::move(sealed.value());
        break;
      }
      default:
        break;  // proof of life only
    }
    replySock = s->replySock;
    clientAddr = s->clientAddr;
    caps = s->capabilities;
  }

  // NACK follow-up: retransmit from the ring what is still fresh enough.
  if (nack && nack->count > 0) {
    {
      std::lock_guard<std::mutex> dl(s->dlMu);
      if (!s->dlClosed && s->pacer) {
        // Nothing immediate is queued: every earlier retransmission has left.
        if (s->pacer->ImmediateLen() == 0) s->queuedRetransmitBytes = 0;
        std::bitset<65536> seen;
        int unique = 0;
        for (uint16_t seq : nack->Seqs()) {
          if (seen.test(seq)) continue;
          seen.set(seq);
          unique++;
          auto hit = s->mediaRing.Lookup(seq, now, kNackMaxAge);
          if (!hit) continue;
          if (s->queuedRetransmitBytes + hit->size() > kMaxQueuedRetransmitBytes) continue;
          if (!s->nackSent.allow(seq, now)) continue;
          s->queuedRetransmitBytes += hit->size();
          s->pacer->Enqueue(now, *hit, protocol::DownlinkClass::kRetransmit, seq, now, false);
        }
        if (caps & protocol::kCapRSFEC) {
          s->fecController.NoteNack(unique, now);
          s->desiredRSFEC = s->fecController.CurrentRSConfig(now);
          s->pacer->SetLossy(true);
        } else if (caps & protocol::kCapXORFEC) {
          s->desiredFEC = s->fecController.NoteNack(unique, now);
          s->pacer->SetLossy(true);
        }
      }
    }
    s->downlink.wake();
  }

  // Link report follow-up; the downlink task applies it at its next pass.
  if (report) {
    std::lock_guard<std::mutex> dl(s->dlMu);
    if (!s->dlClosed) {
      protocol::LinkReportFields f;
      f.lossRate = report->lossRate;
      f.fecRecovered = report->fecRecovered;
      f.lostCount = report->lostCount;
      f.burstLen = report->burstLen;
      f.rttMs = report->rttMs;
      f.queueDelayMs = report->queueDelayMs;
      if (caps & protocol::kCapRSFEC) {
        s->fecController.Update(f, now);
        s->desiredRSFEC = s->fecController.CurrentRSConfig(now);
      } else if (caps & protocol::kCapXORFEC) {
        s->desiredFEC = s->fecController.Update(f, now);
      }
      if (s->pacer) {
        s->pacer->ApplyLinkFeedback(report->lossRate, report->queueDelayMs, report->rxKbps, now);
        s->pacer->SetLossy(report->lossRate >= 3 || report->lostCount != 0);
      }
    }
  }

  // Replies and forwarding, in this order.
  const protocol::AEAD* aead = &*s->sessionAEAD;
  if (pingReply && replySock) {
    auto sealed = protocol::SealWithAEAD(protocol::kTypePing, id, s->nextServerNonce(), *pingReply, aead);
    if (sealed.ok()) replySock->send(*sealed, clientAddr);
  }
  if (probeReplySealed && replySock) replySock->sendDontFragment(*probeReplySealed, clientAddr);
  if (ackPayload && replySock) {
    auto sealed =
        protocol::SealWithAEAD(protocol::kTypeReliableAck, id, s->nextServerNonce(), *ackPayload, aead);
    if (sealed.ok()) replySock->send(*sealed, clientAddr);
  }
  if (uplinkSock) uplinkSock->send(uplink, uplinkTarget);
  if (bridge) bridge->forward(bridgePayload);

  for (const protocol::DeliveredMessage& m : delivered) {
    if (reliableTap) reliableTap(id, m);
    handleReliableMessage(id, m.Channel, m.SubType, m.Body);
  }
  if (!migrationLog.empty()) appendLog(migrationLog);
  if (!byeLog.empty()) appendLog(byeLog);
}

}  // namespace ombrix::relay
