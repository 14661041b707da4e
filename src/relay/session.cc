/*
 * Applies the rules by which a session takes in datagrams, follows its phone and shuts down. An
 * incoming counter goes through acceptCounter first, and its "advanced" result tells the caller
 * whether moveTo may change the path. Path changes update the session's fields and then the
 * downlink's copy, so the two stay in step. The caller holds the relay's main lock around these
 * rules.
 */
#include "relay/session.h"

#include "protocol/wire.h"

namespace ombrix::relay {

namespace {

constexpr const char* kErrWakeBusy = "上一个唤醒请求仍在进行，请稍后再试";
constexpr const char* kErrWakeTooOften = "唤醒请求过于频繁，请稍后再试";

bool sameAddr(const network::UDPEndpoint& a, const network::UDPEndpoint& b) {
  return udpAddrEqual(&a, &b);
}

}  // namespace

bool udpAddrEqual(const network::UDPEndpoint* a, const network::UDPEndpoint* b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return a->port == b->port && a->scope_id == b->scope_id && a->ip.Unmap() == b->ip.Unmap();
}

void consoleStream::stop() {
  // The trigger is moved out and cleared before it runs, so a second or nested stop() finds it
  // empty.
  if (cancel) {
    auto c = std::move(cancel);
    cancel = nullptr;
    c();
  }
  if (sock) {
    (void)sock->closeOnce();
    sock.reset();
  }
  target.reset();
}

std::string wakeGate::tryStart(base::MonoTime now) {
  if (inFlight) return kErrWakeBusy;
  // A time earlier than lastAt does not count as too soon. A refusal leaves lastAt alone, so
  // retrying does not lengthen the wait.
  if (lastAt && now >= *lastAt && now - *lastAt < kPhoneWakeInterval) return kErrWakeTooOften;
  inFlight = true;
  lastAt = now;
  return "";
}

bool sessionState::acceptCounter(uint64_t counter, bool* advanced) {
  // Read before Accept, which moves the highest counter itself.
  const bool wasInit = replay.initialized();
  const uint64_t prevHighest = replay.highestSeq();
  if (!replay.Accept(counter, false)) return false;
  // A late, reordered datagram from the old path must not pull it back.
  *advanced = !wasInit || (counter & protocol::kCounterMask) > prevHighest;
  return true;
}

std::optional<std::string> sessionState::moveTo(const network::UDPEndpoint& from,
                                                const RelaySocketPtr& sock) {
  if (sameAddr(from, clientAddr)) {
    // Same address on another local socket: replies switch sockets, but it is no migration, so no
    // old address is returned.
    if (sock != replySock) {
      replySock = sock;
      downlink.SetPath({replySock, clientAddr, capabilities}, false);
    }
    return std::nullopt;
  }
  std::string old = clientAddr.ToString();
  clientAddr = from;
  replySock = sock;
  downlink.SetPath({replySock, clientAddr, capabilities}, true);
  return old;
}

void sessionState::repath(const network::UDPEndpoint& from, const RelaySocketPtr& sock,
                          uint16_t caps) {
  replySock = sock;
  clientAddr = from;
  capabilities = caps;
  downlink.SetPath({replySock, clientAddr, capabilities}, false);
}

bool sessionState::acceptUplink(uint16_t seq, uint8_t flags) {
  // Only copies flagged as duplicated can be refused; unflagged ones pass but are remembered, so a
  // later flagged copy is dropped.
  if (flags & protocol::kMediaFlagDuplicated) return uplinkDedup.Accept(seq);
  uplinkDedup.Observe(seq);
  return true;
}

SessionDownlink::Sender sessionState::sender(RunCounters* run, const base::Clock* clock) {
  // The sender points into this session and shares nextNonce with seal(), so it must not outlive
  // the session.
  return SessionDownlink::Sender{id, sessionAEAD ? &*sessionAEAD : nullptr, &nextNonce, &counters,
                                 run, clock};
}

base::Result<std::vector<uint8_t>> sessionState::seal(uint8_t type,
                                                      std::span<const uint8_t> payload) {
  return protocol::SealWithAEAD(type, id, nextServerNonce(), payload,
                                sessionAEAD ? &*sessionAEAD : nullptr);
}

void sessionState::closeResources() {
  downlink.Close();
  stream.stop();
  bridges.closeAll();
}

}  // namespace ombrix::relay
