/*
 * Implements the phone's end of the relay protocol over one UDP socket. Probe and Hello work under
 * the pairing secret; a successful Hello installs the session key and the counter, replay window,
 * reliable channel and inbox that go with it, and Send, Ping and SendReliable fail until then.
 * Incoming bytes land in the shared buffer buf_, are opened by HandleSessionDatagram, and end as
 * an inbox message, an acknowledgement, a ping reply or a callback. There is no background thread,
 * so resends and deliveries happen only while a caller keeps polling or waiting.
 */
#include "phone/client.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/bytes.h"
#include "base/random.h"
#include "protocol/wire.h"

namespace ombrix::phone {

namespace pr = ombrix::protocol;

namespace {

// Only these three errors are remembered in icmp_error_; other socket failures must not be
// reported as a statement about the relay's host.
bool IsUnreachableError(int err) { return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH; }

NoAnswer FromICMP(int err) {
  if (err == ECONNREFUSED) return NoAnswer::kRefused;
  if (err == EHOSTUNREACH || err == ENETUNREACH) return NoAnswer::kUnreachable;
  return NoAnswer::kSilent;
}

}  // namespace

const char* NoAnswerName(NoAnswer n) {
  switch (n) {
    case NoAnswer::kRefused: return "refused";
    case NoAnswer::kUnreachable: return "unreachable";
    case NoAnswer::kSilent: return "no-answer";
    case NoAnswer::kNone: break;
  }
  // kNone leaves the switch and ends here, so a success has an empty name.
  return "";
}

// Callers pass the per-attempt timeout, not the total: 2 attempts with 400 ms read "no answer to 2
// attempts of 400 ms". The default branch also serves kNone, so every value gives a complete
// sentence.
std::string NoAnswerText(NoAnswer why, const std::string& what, const network::UDPEndpoint& to,
                         std::chrono::milliseconds timeout, int attempts) {
  std::string head = "no " + what + " from " + to.ToString() + ": ";
  switch (why) {
    case NoAnswer::kRefused:
      return head + "nothing is listening there (ICMP port unreachable) - wrong port, or the relay is not running?";
    case NoAnswer::kUnreachable:
      return head + "the host is unreachable (ICMP host/network unreachable) - wrong address, or no route to it?";
    default:
      return head + "no answer to " + std::to_string(attempts) + " attempt" + (attempts == 1 ? "" : "s") + " of " +
             std::to_string(timeout.count()) +
             " ms - a firewall dropping UDP, a wrong address, or a pairing secret the relay does not have?";
  }
}

std::vector<network::UDPEndpoint> PairingTargets(const PairingInfo& p) {
  std::vector<network::UDPEndpoint> out;
  for (const auto& e : p.endpoints) {
    auto ip = network::IPAddr::Parse(e.host);
    // Hosts that do not parse as an address are skipped, so the list can be shorter than the
    // pairing's, or empty; the order is kept.
    if (ip) out.emplace_back(*ip, e.port);
  }
  return out;
}

base::Result<std::unique_ptr<PhoneClient>> PhoneClient::Open(const PairingInfo& pairing,
                                                             const network::UDPEndpoint& relay,
                                                             const base::Clock* clock,
                                                             uint16_t localPort) {
  // The key is built before the socket exists, so an unusable secret returns without a descriptor
  // to clean up.
  auto aead = pr::AEAD::New(pairing.secret);
  if (!aead.ok()) return aead.error();
  int fd = ::socket(relay.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err("socket failed");
  network::UDPSocket sock(fd);
  // 4 MiB each way, to ride out bursts between polls. The results are ignored because the system
  // may grant less and the client works with that too.
  int sz = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  if (localPort != 0) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The wildcard address has to be of the same family as the socket, which follows the relay's
    // address.
    network::UDPEndpoint any(*network::IPAddr::Parse(relay.is_v6() ? "::" : "0.0.0.0"), localPort);
    sockaddr_storage ls{};
    socklen_t ll = any.ToSockaddr(&ls);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ls), ll) != 0)
      return base::Err("bind to local port " + std::to_string(localPort) + " failed");
  }
  // Connected to the relay: only its datagrams arrive, and an ICMP error for
  // what we send (port or host unreachable) is reported on the socket, which
  // tells "nothing listens there" from "no answer".
  sockaddr_storage ss{};
  socklen_t len = relay.ToSockaddr(&ss);
  // A failed connect does not fail Open: SendRaw names the relay in each send and ReadOne checks
  // the sender itself.
  if (len > 0) (void)::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  return std::unique_ptr<PhoneClient>(
      new PhoneClient(std::move(sock), relay, std::move(*aead), pairing.secret,
                      clock ? clock : &base::SystemClock::Instance()));
}

// The receive buffer holds the largest possible UDP datagram, so none is cut short. The clock is
// borrowed and must outlive the client.
PhoneClient::PhoneClient(network::UDPSocket sock, const network::UDPEndpoint& relay, pr::AEAD psk,
                         std::vector<uint8_t> secret, const base::Clock* clock)
    : sock_(std::move(sock)), relay_(relay), psk_(std::move(psk)), secret_(std::move(secret)),
      clock_(clock), buf_(65536),
      seal_buf_(65536 + 64) {}

bool PhoneClient::SendRaw(std::span<const uint8_t> datagram) {
  bool ok = network::SendTo(sock_.fd(), datagram, relay_);
  // A pending ICMP error is reported by the next send as well.
  if (!ok && IsUnreachableError(errno)) icmp_error_ = errno;
  return ok;
}

std::optional<size_t> PhoneClient::ReadOne(Millis timeout) {
  for (;;) {
    auto r = network::RecvFrom(sock_.fd(), buf_, static_cast<int>(timeout.count()));
    if (r.status == network::RecvStatus::kInterrupted) continue;
    if (r.status == network::RecvStatus::kError && IsUnreachableError(r.error)) {
      icmp_error_ = r.error;
      // Returns at once instead of waiting out the timeout; callers tell this from silence by
      // looking at icmp_error_.
      return std::nullopt;
    }
    if (r.status != network::RecvStatus::kOk) return std::nullopt;
    // Only the relay's address speaks to us.
    if (!(r.from.ip.Unmap() == relay_.ip.Unmap()) || r.from.port != relay_.port) {
      // Datagrams from elsewhere count only as rejected. One from the relay that
      // HandleSessionDatagram refuses later counts in both counters.
      rejected_in_++;
      continue;
    }
    datagrams_in_++;
    return r.size;
  }
}

std::optional<size_t> PhoneClient::ReadBefore(base::MonoTime deadline) {
  base::MonoTime now = clock_->Now();
  if (now >= deadline) return std::nullopt;
  // The cast cuts fractions off, so 0.4 ms left would become a wait of 0 and the caller would spin
  // until the deadline. The extra millisecond makes it a wait of 1 ms.
  return ReadOne(std::chrono::duration_cast<Millis>(deadline - now) + Millis(1));
}

// Each attempt has its own echo and token, so a late pong for attempt 1 is not taken for attempt 2
// and cannot distort its round-trip time. An ICMP error ends the whole probe, not just the current
// attempt.
base::Result<ProbeReply> PhoneClient::Probe(Millis timeout, int attempts) {
  last_no_answer_ = NoAnswer::kNone;
  icmp_error_ = 0;
  for (int a = 0; a < attempts; a++) {
    pr::Probe p;
    p.echo = base::RandomU64();
    base::RandomBytes(p.token);
    auto plain = pr::EncodeProbe(p);
    // Before a session there is no running counter, and the pairing key is the same on every run,
    // so the nonce counter is drawn at random to avoid repeats. The session id is 0.
    auto sealed = pr::SealWithAEAD(pr::kTypeProbe, 0, pr::RandomNonceCounter(false), plain, &psk_);
    if (!sealed.ok()) return sealed.error();
    base::MonoTime sent = clock_->Now();
    SendRaw(*sealed);
    base::MonoTime deadline = sent + timeout;
    for (;;) {
      auto n = ReadBefore(deadline);
      if (!n && icmp_error_ != 0) {
        last_no_answer_ = FromICMP(TakeICMPError());
        return base::Err(NoAnswerText(last_no_answer_, "pong", relay_, timeout, attempts));
      }
      if (!n) break;
      auto opened = pr::OpenWithAEAD({buf_.data(), *n}, &psk_);
      if (!opened || opened->type != pr::kTypePong) {
        // A probe may run during a session. Session datagrams that arrive meanwhile are processed
        // here, otherwise their messages and acks would be lost until resent.
        if (InSession()) HandleSessionDatagram(*n);
        continue;
      }
      auto pong = pr::DecodePong(opened->plaintext);
      if (!pong || pong->echo != p.echo || pong->token != p.token) continue;
      ProbeReply out;
      out.rtt = clock_->Now() - sent;
      out.statusJson = pong->statusJson;
      auto j = base::ParseJson(out.statusJson);
      // Status text that is not valid JSON does not fail the probe; the raw text is still
      // returned.
      if (j) out.status = *j;
      return out;
    }
  }
  last_no_answer_ = NoAnswer::kSilent;
  return base::Err(NoAnswerText(last_no_answer_, "pong", relay_, timeout, attempts));
}

// The client nonce is chosen once for all attempts, because it goes into the session key: an ack
// to attempt 1 that arrives during attempt 2 still yields the right key. Only the envelope is
// sealed anew each time.
base::Result<SessionInfo> PhoneClient::Hello(const HelloOptions& opts, Millis timeout, int attempts) {
  pr::Hello h;
  if (opts.clientNonce) {
    h.clientNonce = *opts.clientNonce;
  } else {
    base::RandomBytes(h.clientNonce);
  }
  h.requestedSize = opts.requestedSize;
  h.clientName = opts.clientName;
  h.capabilities = opts.capabilities;
  auto plain = pr::EncodeHello(h, opts.withCapabilities);
  last_no_answer_ = NoAnswer::kNone;
  icmp_error_ = 0;
  for (int a = 0; a < attempts; a++) {
    auto sealed = pr::SealWithAEAD(pr::kTypeHello, 0, pr::RandomNonceCounter(false), plain, &psk_);
    if (!sealed.ok()) return sealed.error();
    SendRaw(*sealed);
    base::MonoTime deadline = clock_->Now() + timeout;
    for (;;) {
      auto n = ReadBefore(deadline);
      if (!n && icmp_error_ != 0) {
        last_no_answer_ = FromICMP(TakeICMPError());
        return base::Err(NoAnswerText(last_no_answer_, "hello-ack", relay_, timeout, attempts));
      }
      if (!n) break;
      auto opened = pr::OpenWithAEAD({buf_.data(), *n}, &psk_);
      if (!opened || opened->type != pr::kTypeHelloAck) continue;
      auto ack = pr::DecodeHelloAck(opened->plaintext);
      // Id 0 marks datagrams outside a session, so it is refused as a session id. The id in the
      // envelope must also agree with the one in the body.
      if (!ack || ack->sessionId == 0 || opened->sessionId != ack->sessionId) continue;
      auto key = pr::DeriveSessionKey(secret_, h.clientNonce, ack->serverNonce);
      if (!key.ok()) return key.error();
      // Counter, replay window, reliable channel and inbox belong to one key, so they are replaced
      // together with it; carrying them over would mix two sessions' numbering.
      session_aead_.emplace(*key);
      session_.id = ack->sessionId;
      session_.clientNonce = h.clientNonce;
      session_.serverNonce = ack->serverNonce;
      session_.acceptedSize = ack->acceptedSize;
      session_.capabilities = ack->capabilities;
      session_.statusJson = ack->statusJson;
      counter_ = std::make_unique<pr::NonceCounter>(false);
      replay_ = pr::ReplayWindow();
      reliable_ = std::make_unique<pr::ReliableChannel>();
      inbox_.clear();
      return session_;
    }
  }
  last_no_answer_ = NoAnswer::kSilent;
  return base::Err(NoAnswerText(last_no_answer_, "hello-ack", relay_, timeout, attempts));
}

base::Result<std::vector<uint8_t>> PhoneClient::SealSession(uint8_t type,
                                                            std::span<const uint8_t> plaintext) {
  if (!session_aead_) return base::Err("no session");
  // Takes a counter value even if the result is never sent, which leaves a gap in the sequence but
  // never a repeated nonce.
  return pr::SealWithAEAD(type, session_.id, counter_->Next(), plaintext, &*session_aead_);
}

base::Status PhoneClient::Send(uint8_t type, std::span<const uint8_t> plaintext) {
  if (!session_aead_) return base::Err("no session");
  // The buffer only grows and is reused, so ordinary sends do not allocate. It must hold the
  // plaintext plus the envelope.
  if (seal_buf_.size() < plaintext.size() + pr::kEnvelopeOverhead)
    seal_buf_.resize(plaintext.size() + pr::kEnvelopeOverhead);
  auto n = pr::SealWithAEADInto(seal_buf_, type, session_.id, counter_->Next(), plaintext,
                                &*session_aead_);
  if (!n.ok()) return n.error();
  if (!SendRaw({seal_buf_.data(), *n})) return base::Err("send failed");
  return base::OkStatus();
}

// Opens the datagram in place, so buf_ is overwritten and the plaintext is valid only until the
// next read. The replay window is consulted after the seal has been verified; the other way round,
// a forged counter could shift the window and shut out genuine datagrams.
void PhoneClient::HandleSessionDatagram(size_t n) {
  if (!session_aead_) return;
  auto hdr = pr::PeekEnvelopeHeader({buf_.data(), n});
  // Pre-session types and other sessions' datagrams are ignored here without being counted as
  // rejected.
  if (!hdr || hdr->type < 16 || hdr->sessionId != session_.id) return;
  auto opened = pr::OpenWithAEADInPlace({buf_.data(), n}, &*session_aead_);
  if (!opened) {
    rejected_in_++;
    return;
  }
  // Relay counters carry the direction bit; they may arrive out of order,
  // which the 256-wide window tolerates.
  if (!replay_.Accept(opened->counter, true)) {
    rejected_in_++;
    return;
  }
  switch (opened->type) {
    case pr::kTypeReliableData: {
      auto res = reliable_->Receive(opened->plaintext);
      if (!res.ok) return;
      // The ack means the client has received the frame, not that anyone has taken the message
      // from the inbox. A caller that wants to slow the relay down has to stop polling.
      if (coalesce_acks_) {
        pending_ack_.assign(res.ack.begin(), res.ack.end());
      } else {
        (void)Send(pr::kTypeReliableAck, res.ack);
      }
      for (auto& m : res.messages) inbox_.push_back(std::move(m));
      return;
    }
    case pr::kTypeReliableAck:
      reliable_->ProcessAck(opened->plaintext);
      return;
    case pr::kTypePing: {
      auto p = opened->plaintext;
      // A reply to an earlier ping carries another id and is passed over. Clearing the id below
      // makes a duplicate of the right reply harmless as well.
      if (p.size() >= 8 && waiting_ping_id_ != 0 && base::GetU64(p.data()) == waiting_ping_id_) {
        PingReply r;
        r.rtt = clock_->Now() - ping_sent_;
        if (p.size() == 16 && (session_.capabilities & pr::kCapPingClock)) r.relayClockMs = base::GetU32(p.data() + 12);
        ping_reply_ = r;
        waiting_ping_id_ = 0;
      }
      return;
    }
    default:
      if (onSessionDatagram) {
        // The callback gets a view into buf_, so it must copy what it keeps and must be done with
        // the view before it polls again.
        SessionDatagram d{opened->type, opened->counter, opened->plaintext, clock_->Now()};
        onSessionDatagram(d);
      }
      return;
  }
}

void PhoneClient::FlushAck() {
  if (pending_ack_.empty()) return;
  std::vector<uint8_t> ack;
  // The pending ack is emptied before sending, so a failed send is dropped rather than repeated
  // with the next flush.
  ack.swap(pending_ack_);
  (void)Send(pr::kTypeReliableAck, ack);
}

void PhoneClient::RunRetransmits() {
  if (!reliable_) return;
  auto due = reliable_->DueRetransmits(clock_->Now());
  // Send seals each frame under a fresh counter, so a resend is a new datagram to a replay check.
  for (const auto& f : due.frames) (void)Send(pr::kTypeReliableData, f);
}

bool PhoneClient::Poll(Millis timeout) {
  auto n = ReadOne(timeout);
  if (n) HandleSessionDatagram(*n);
  // Runs even when nothing arrived, so resends do not depend on incoming traffic. The result is
  // true for any datagram from the relay, also one that was then refused.
  RunRetransmits();
  return n.has_value();
}

base::Result<PingReply> PhoneClient::Ping(Millis timeout, size_t payloadSize) {
  if (!session_aead_) return base::Err("no session");
  std::vector<uint8_t> p(std::max<size_t>(payloadSize, 8));
  // Bit 62 keeps the id away from 0, which means that no ping is waiting: the first ping has 2^62
  // + 1. The payload is at least 8 bytes so that the id fits.
  waiting_ping_id_ = ++ping_id_ | (uint64_t{1} << 62);
  base::PutU64(p.data(), waiting_ping_id_);
  ping_reply_.reset();
  ping_sent_ = clock_->Now();
  auto st = Send(pr::kTypePing, p);
  if (!st.ok()) return st.error();
  base::MonoTime deadline = ping_sent_ + timeout;
  while (!ping_reply_) {
    base::MonoTime now = clock_->Now();
    if (now >= deadline) {
      // Stops a late reply from being accepted after the caller was told of the timeout. An ICMP
      // error does not end the wait early; it only decides the failure text here.
      waiting_ping_id_ = 0;
      if (icmp_error_ != 0) {
        last_no_answer_ = FromICMP(TakeICMPError());
        return base::Err(NoAnswerText(last_no_answer_, "ping reply", relay_, timeout, 1));
      }
      last_no_answer_ = NoAnswer::kSilent;
      return base::Err("ping timed out");
    }
    Poll(std::chrono::duration_cast<Millis>(deadline - now) + Millis(1));
  }
  return *ping_reply_;
}

// A long body may become several frames. They are queued before the first send, so after a send
// error RunRetransmits still resends them, and a caller that repeats the message queues it twice.
base::Status PhoneClient::SendReliable(uint8_t channel, uint8_t subType, std::span<const uint8_t> body) {
  if (!reliable_) return base::Err("no session");
  auto frames = reliable_->Enqueue(channel, subType, body, clock_->Now());
  for (const auto& f : frames) {
    auto st = Send(pr::kTypeReliableData, f);
    if (!st.ok()) return st;
  }
  return base::OkStatus();
}

// The inbox is searched before the deadline is checked, so a zero timeout still finds a queued
// message, and one read by the last poll is not missed.
base::Result<pr::DeliveredMessage> PhoneClient::WaitMessage(uint8_t channel, uint8_t subType, Millis timeout) {
  base::MonoTime deadline = clock_->Now() + timeout;
  for (;;) {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (it->Channel == channel && it->SubType == subType) {
        pr::DeliveredMessage m = std::move(*it);
        inbox_.erase(it);
        return m;
      }
    }
    base::MonoTime now = clock_->Now();
    if (now >= deadline) return base::Err("no reply on channel " + std::to_string(channel) +
                                          " sub-type " + std::to_string(subType));
    // Polls last at most about 15 ms, so that due retransmissions go out during a long wait.
    Poll(std::min<Millis>(Millis(15), std::chrono::duration_cast<Millis>(deadline - now) + Millis(1)));
  }
}

// Looks only at what has been delivered already; the socket is read by Poll.
std::optional<pr::DeliveredMessage> PhoneClient::TakeMessage(uint8_t channel) {
  for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
    if (it->Channel == channel) {
      pr::DeliveredMessage m = std::move(*it);
      inbox_.erase(it);
      return m;
    }
  }
  return std::nullopt;
}

base::Result<pr::DeliveredMessage> PhoneClient::Request(uint8_t channel, uint8_t subType,
                                                        std::span<const uint8_t> body,
                                                        uint8_t replySubType, Millis timeout) {
  auto st = SendReliable(channel, subType, body);
  if (!st.ok()) return st.error();
  // The reply is matched by channel and sub-type alone, so keep to one outstanding request per
  // reply kind.
  return WaitMessage(channel, replySubType, timeout);
}

// Sends the farewell while the key still exists and waits for no answer. Afterwards session sends
// fail with "no session", a second call does nothing, and messages already in the inbox can still
// be taken.
void PhoneClient::Bye() {
  if (!session_aead_) return;
  (void)Send(pr::kTypeBye, {});
  session_aead_.reset();
  reliable_.reset();
}

}  // namespace ombrix::phone
