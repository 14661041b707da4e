/*
 * Forwards a local TCP or UDP port through a relay session to one target host and port. Both
 * forwarders give each local connection or sender a 16-bit id, ask the relay over a reliable
 * channel to open it, and send local data up once the relay has agreed. TCP data travels as
 * reliable messages, UDP data as session datagrams with the id in front. The commands connect
 * first, then either make one trial open or call Listen() and hand the forwarder to RunLoop, which
 * repeats Step() until something ends it and then closes what is left.
 */
#include "phone/bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/json.h"
#include "base/strings.h"
#include "phone/commands.h"
#include "protocol/wire.h"

namespace ombrix::phone {

namespace pr = ombrix::protocol;

// Splits at the last colon, so the colons of an IPv6 address stay in the host: "[2001:db8::1]:443"
// gives "2001:db8::1" and 443, and "::1:80" gives "::1" and 80. The host is not resolved or
// checked here; it goes to the relay as text.
base::Result<BridgeTarget> ParseBridgeTarget(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return base::Err("HOST:PORT wanted, not \"" + std::string(text) + "\"");
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto p = ParseLocalPort(port);
  // ParseLocalPort accepts 0, which is useful for listening but is no port to connect to, so it is
  // refused here.
  if (!p.ok() || *p == 0) return base::Err("the port of \"" + std::string(text) + "\" must be 1-65535");
  return BridgeTarget{std::string(host), *p};
}

// At most five digits get through the first check, so the sum can't pass 99999 and can't overflow;
// "65536" is then stopped by the limit. Leading zeros are allowed: "00080" is 80.
base::Result<uint16_t> ParseLocalPort(std::string_view text) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return base::Err("a port is 0-65535, not \"" + std::string(text) + "\"");
  unsigned v = 0;
  for (char c : text) v = v * 10 + static_cast<unsigned>(c - '0');
  if (v > 65535) return base::Err("a port is 0-65535, not \"" + std::string(text) + "\"");
  return static_cast<uint16_t>(v);
}

namespace {

// Only a view: the vector must outlive the span and must not grow while it is in use.
std::span<const uint8_t> Bytes(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

std::string PeerText(const sockaddr_storage& ss, socklen_t len) {
  auto ep = network::UDPEndpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  return ep ? ep->ToString() : "?";
}


}  // namespace

// ---------------------------------------------------------------------------
// TCP

TCPForwarder::TCPForwarder(PhoneClient& client, Options o, BridgeEventFn onEvent)
    : client_(client), opts_(std::move(o)), on_event_(std::move(onEvent)), buf_(64 * 1024) {
  // One ack per batch of frames read, not one per frame: half the
  // datagrams for the relay to take in on a bulk download.
  client_.SetAckCoalescing(true);
}

// Closes the descriptors without telling the relay and without events. For an orderly end CloseAll
// has to run first, as RunLoop does.
TCPForwarder::~TCPForwarder() {
  client_.SetAckCoalescing(false);
  for (auto& [id, c] : conns_) ::close(c.fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Takes a numeric address only, with no name lookup. listen_fd_ is set at the very end, so after a
// failure the destructor has nothing to close a second time.
base::Status TCPForwarder::Listen() {
  auto ip = network::IPAddr::Parse(opts_.listen);
  if (!ip) return base::Err("--listen wants a numeric address, not \"" + opts_.listen + "\"");
  network::UDPEndpoint ep(*ip, opts_.localPort);
  sockaddr_storage ss{};
  socklen_t len = ep.ToSockaddr(&ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Err(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // a TCP listener restarted at once
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
    // Saved before close, which may overwrite errno.
    std::string e = std::strerror(errno);
    ::close(fd);
    return base::Err("listen on " + ep.ToString() + ": " + e);
  }
  // With local port 0 the kernel picks the port, and only getsockname tells which one; local_port_
  // is what the command prints.
  sockaddr_storage got{};
  socklen_t gl = sizeof got;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl);
  auto bound = network::UDPEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&got), gl);
  local_port_ = bound ? bound->port : opts_.localPort;
  listen_fd_ = fd;
  return base::OkStatus();
}

// Counts up and wraps from 65535 past 0, skipping ids still in use, so 0 never names a bridge. It
// returns only if an id is free; Accept checks maxConns before it calls.
uint16_t TCPForwarder::NextId() {
  for (;;) {
    next_id_ = static_cast<uint16_t>(next_id_ + 1);
    if (next_id_ != 0 && !conns_.count(next_id_)) return next_id_;
  }
}

// The sum over all bridges, because they share one relay socket: a single slow local reader can
// bring it to the limit and pause relay input for the others too.
size_t TCPForwarder::PendingBytes() const {
  size_t n = 0;
  for (const auto& [id, c] : conns_) n += c.outBytes;
  return n;
}

// Unknown ids are ignored, so a second Drop does nothing. The event is copied out before the
// erase, and the callback runs after it, when the bridge is already gone from conns_. Any Conn
// reference a caller holds for this id is dead on return.
void TCPForwarder::Drop(uint16_t id, const char* why, bool tellRelay) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (tellRelay) (void)client_.SendReliable(pr::kChannelTCPBridge, pr::kTCPClose, pr::EncodeBridgeClose(id));
  ::close(it->second.fd);
  BridgeEvent e{BridgeEvent::Kind::kClosed, id, it->second.peer, why, it->second.up, it->second.down};
  conns_.erase(it);
  if (on_event_) on_event_(e);
}

// Starts again from begin() each time, since Drop erases the entry and so invalidates an iterator
// to it.
void TCPForwarder::CloseAll(const char* why) {
  while (!conns_.empty()) Drop(conns_.begin()->first, why, true);
}

// Takes every waiting connection until accept4 has no more to give. At maxConns, or after the
// first one with once, it leaves the rest in the kernel's backlog.
void TCPForwarder::Accept() {
  for (;;) {
    if (conns_.size() >= opts_.maxConns || (opts_.once && accepted_ > 0)) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // TCP_NODELAY turns off Nagle's delay, so small pieces from the relay reach the local program
    // at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    accepted_++;
    uint16_t id = NextId();
    // The bridge exists from here on, but its local data is not read until the relay's open result
    // arrives; until then it waits in the kernel.
    Conn& c = conns_[id];
    c.fd = fd;
    c.peer = PeerText(ss, len);
    c.openedAt = base::MonoClock::now();
    (void)client_.SendReliable(pr::kChannelTCPBridge, pr::kTCPOpen,
                               pr::EncodeBridgeOpen({id, opts_.target.port, opts_.target.host}));
  }
}

// Empties the channel's queue. Messages for an unknown id are skipped, as they may have been on
// their way when the bridge was dropped here.
void TCPForwarder::HandleMessages() {
  while (auto m = client_.TakeMessage(pr::kChannelTCPBridge)) {
    switch (m->SubType) {
      case pr::kTCPOpenResult: {
        auto r = pr::DecodeBridgeOpenResult(m->Body);
        if (!r) break;
        auto it = conns_.find(r->id);
        // Only the first answer counts; one for a bridge already open is ignored.
        if (it == conns_.end() || it->second.open) break;
        if (r->ok) {
          it->second.open = true;
          if (on_event_) on_event_({BridgeEvent::Kind::kOpen, r->id, it->second.peer, "", 0, 0});
        } else {
          // Ends the bridge by hand and not through Drop, which would report kClosed for something
          // that never opened. The event copies the peer before the erase.
          BridgeEvent e{BridgeEvent::Kind::kOpenFailed, r->id, it->second.peer, r->reason, 0, 0};
          ::close(it->second.fd);
          conns_.erase(it);
          if (on_event_) on_event_(e);
        }
        break;
      }
      case pr::kTCPData: {
        auto d = pr::DecodeBridgeData(m->Body);
        if (!d || d->data.empty()) break;
        auto it = conns_.find(d->id);
        if (it == conns_.end()) break;
        // Copied, because the message is gone after this round. outBytes shrinks again as the data
        // is written, while down keeps the total for the close event.
        it->second.out.emplace_back(d->data.begin(), d->data.end());
        it->second.outBytes += d->data.size();
        it->second.down += d->data.size();
        break;
      }
      case pr::kTCPClose: {
        auto id = pr::DecodeBridgeClose(m->Body);
        if (!id) break;
        auto it = conns_.find(*id);
        // Only marked, since data received before the close may still be queued; Step ends the
        // bridge once outBytes is 0.
        if (it != conns_.end()) it->second.relayClosed = true;
        break;
      }
      default:
        break;
    }
  }
}

// Reads no more than the window has room for: with a window of 40 and 38 messages unacknowledged,
// at most two full messages. When the window is full nothing is read, so the data stays in the
// kernel and TCP itself slows the local sender.
void TCPForwarder::ReadLocal(uint16_t id, Conn& c) {
  size_t unacked = client_.UnackedReliable();
  if (unacked >= opts_.window) return;
  size_t room = std::min(buf_.size(), (opts_.window - unacked) * pr::kMaxTCPDataPerMessage);
  ssize_t n = ::read(c.fd, buf_.data(), room);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // 0 is the end of the stream and a negative value a real error. Drop destroys c, so it must not
  // be touched afterwards.
  if (n <= 0) {
    // No half-close on a bridge: the local side's end closes the bridge.
    Drop(id, "local", true);
    return;
  }
  // Cuts the block into messages of at most kMaxTCPDataPerMessage: a read of two and a half times
  // that size makes three, the last one half full.
  for (size_t off = 0; off < static_cast<size_t>(n); off += pr::kMaxTCPDataPerMessage) {
    size_t k = std::min(pr::kMaxTCPDataPerMessage, static_cast<size_t>(n) - off);
    auto body = pr::EncodeBridgeData(id, {buf_.data() + off, k});
    (void)client_.SendReliable(pr::kChannelTCPBridge, pr::kTCPData, body);
  }
  c.up += static_cast<uint64_t>(n);
}

// Returns false only when the socket has failed; a full send buffer gives true and leaves the rest
// queued. With chunks of 100 and 50 bytes and a send that takes 60, outOffset becomes 60 and
// outBytes 90, and the next send offers the remaining 40.
bool TCPForwarder::WriteLocal(Conn& c) {
  while (!c.out.empty()) {
    auto& front = c.out.front();
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the process.
    ssize_t n = ::send(c.fd, front.data() + c.outOffset, front.size() - c.outOffset, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c.outOffset += static_cast<size_t>(n);
    c.outBytes -= static_cast<size_t>(n);
    if (c.outOffset == front.size()) {
      c.out.pop_front();
      c.outOffset = 0;
    }
  }
  return true;
}

// One round: wait, take in the relay's datagrams, handle its messages, serve the local sockets,
// then end what is finished. The order lets a message just received take effect on its bridge
// within the same round.
void TCPForwarder::Step(Millis wait) {
  std::vector<pollfd> pfds;
  std::vector<uint16_t> ids;
  // Past the pending limit the relay's datagrams wait in the socket.
  const bool readRelay = PendingBytes() < kPhonePendingLimit;
  pfds.push_back({client_.fd(), static_cast<short>(readRelay ? POLLIN : 0), 0});
  // Slot 0 is the relay and slot 1 the listener, so the bridge ids[i] is always at pfds[i + 2].
  // The two lists must be filled in step.
  pfds.push_back({listen_fd_, POLLIN, 0});
  const bool canSend = client_.UnackedReliable() < opts_.window;
  for (auto& [id, c] : conns_) {
    short ev = 0;
    // Asks for input only when ReadLocal may use it. poll reports unread data again and again, so
    // waiting for it with a full window would make the loop spin.
    if (c.open && !c.relayClosed && canSend) ev |= POLLIN;
    if (c.outBytes > 0) ev |= POLLOUT;
    pfds.push_back({c.fd, ev, 0});
    ids.push_back(id);
  }
  int n = ::poll(pfds.data(), pfds.size(), static_cast<int>(wait.count()));
  // Retransmissions are due whether or not anything arrived.
  if (readRelay) {
    // Capped at 512 rounds, so a steady stream from the relay can't keep the local sockets from
    // being served.
    for (int i = 0; i < 512 && client_.Poll(Millis(0)); i++) {
    }
    // With ack coalescing on, this sends the acknowledgement for the batch just read.
    client_.FlushAck();
  } else {
    client_.RunRetransmits();
  }
  HandleMessages();
  if (n > 0) {
    if (pfds[1].revents & POLLIN) Accept();
    for (size_t i = 0; i < ids.size(); i++) {
      auto it = conns_.find(ids[i]);
      // The messages handled since poll, or a Drop in this loop, may have ended the bridge. The id
      // and the descriptor must both still match before the old revents are used.
      if (it == conns_.end() || it->second.fd != pfds[i + 2].fd) continue;
      short re = pfds[i + 2].revents;
      if (re & POLLOUT) {
        if (!WriteLocal(it->second)) {
          Drop(ids[i], "local", true);
          continue;
        }
      }
      if (re & (POLLIN | POLLHUP | POLLERR)) {
        // An open bridge that hung up still goes through ReadLocal, so its last bytes are sent on;
        // a later read that returns 0 then drops it.
        if (it->second.open && !it->second.relayClosed) {
          ReadLocal(ids[i], it->second);
        } else if ((re & (POLLHUP | POLLERR)) && !(re & POLLIN)) {
          // This bridge is not being read, so a hang-up with no data left is the only sign that
          // the local side has gone. The relay is told unless it closed first.
          Drop(ids[i], "local", !it->second.relayClosed);
        }
      }
    }
  }
  // Bridges the relay closed end once their data is written; opens that
  // got no answer end too.
  base::MonoTime now = base::MonoClock::now();
  // Collected first and dropped afterwards, because Drop erases from conns_ and would break the
  // loop over it.
  std::vector<std::pair<uint16_t, int>> ended;  // 0 = relay closed, 1 = open timeout
  for (auto& [id, c] : conns_) {
    // Tries again right away, so a short remainder can end the bridge in this round without
    // another poll.
    if (c.relayClosed && c.outBytes > 0) (void)WriteLocal(c);
    if (c.relayClosed && c.outBytes == 0) ended.push_back({id, 0});
    else if (!c.open && now - c.openedAt > opts_.openTimeout) ended.push_back({id, 1});
  }
  for (auto [id, why] : ended) {
    if (why == 0) {
      Drop(id, "relay", false);
    } else {
      // The event takes its copy of the peer before Drop destroys c. The callback hears twice:
      // kClosed with "timeout" from Drop, then kOpenFailed. The close to the relay covers an open
      // that succeeds there after all.
      auto& c = conns_[id];
      BridgeEvent e{BridgeEvent::Kind::kOpenFailed, id, c.peer, "no answer from the relay to the open", 0, 0};
      Drop(id, "timeout", true);
      if (on_event_) on_event_(e);
    }
  }
}

// ---------------------------------------------------------------------------
// UDP

UDPForwarder::UDPForwarder(PhoneClient& client, Options o, BridgeEventFn onEvent)
    : client_(client), opts_(std::move(o)), on_event_(std::move(onEvent)), buf_(65536) {
  // The handler holds this, so the forwarder must stay at its address while the client may call
  // it, and the destructor has to take the handler out again.
  client_.onSessionDatagram = [this](const SessionDatagram& d) { OnBridgeDatagram(d); };
  client_.SetAckCoalescing(true);
}

UDPForwarder::~UDPForwarder() {
  client_.onSessionDatagram = nullptr;
  client_.SetAckCoalescing(false);
}

// Port 0 lets the kernel choose; the real port is then read back from the socket into local_port_.
base::Status UDPForwarder::Listen() {
  auto ip = network::IPAddr::Parse(opts_.listen);
  if (!ip) return base::Err("--listen wants a numeric address, not \"" + opts_.listen + "\"");
  network::UDPEndpoint ep(*ip, opts_.localPort);
  auto s = ip->is_v6() ? network::ListenUDP6OnlyOnInterface(ep.ToString(), "")
                       : network::ListenUDP4OnInterface(ep.ToString(), "");
  if (!s.ok()) return s.error();
  sock_ = std::move(*s);
  auto bound = sock_.LocalEndpoint();
  local_port_ = bound ? bound->port : opts_.localPort;
  return base::OkStatus();
}

uint16_t UDPForwarder::NextId() {
  for (;;) {
    next_id_ = static_cast<uint16_t>(next_id_ + 1);
    if (next_id_ != 0 && !peers_.count(next_id_)) return next_id_;
  }
}

// Even with tellRelay the close message goes out only for an open peer. by_addr_ and peers_ must
// lose the entry together: a leftover address would make ReadLocal create an empty peer under the
// old id.
void UDPForwarder::Drop(uint16_t id, const char* why, bool tellRelay) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  if (tellRelay && it->second.state == State::kOpen)
    (void)client_.SendReliable(pr::kChannelUDPBridge, pr::kUDPClose, pr::EncodeBridgeClose(id));
  BridgeEvent e{BridgeEvent::Kind::kClosed, id, it->second.addr.ToString(), why, it->second.up, it->second.down};
  by_addr_.erase(it->second.addr.ToString());
  peers_.erase(it);
  if (on_event_) on_event_(e);
}

void UDPForwarder::CloseAll(const char* why) {
  while (!peers_.empty()) Drop(peers_.begin()->first, why, true);
}

// Puts the id in front as two bytes, high byte first: id 300 is 0x012C and goes out as 01 2C. An
// empty datagram is valid and is sent as the id alone. Here up counts datagrams, while TCP counts
// bytes.
void UDPForwarder::SendUp(uint16_t id, Peer& p, std::span<const uint8_t> payload) {
  plain_.resize(2 + payload.size());
  plain_[0] = static_cast<uint8_t>(id >> 8);
  plain_[1] = static_cast<uint8_t>(id);
  if (!payload.empty()) std::memcpy(plain_.data() + 2, payload.data(), payload.size());
  if (client_.Send(pr::kTypeBridgeDatagram, plain_).ok()) p.up++;
}

// Datagrams for an unknown or not yet open peer are dropped, as UDP allows.
void UDPForwarder::OnBridgeDatagram(const SessionDatagram& d) {
  if (d.type != pr::kTypeBridgeDatagram) return;
  auto bd = pr::DecodeBridgeDatagram(d.plaintext);
  if (!bd) return;
  auto it = peers_.find(bd->channelId);
  if (it == peers_.end() || it->second.state != State::kOpen) return;
  if (network::SendTo(sock_.fd(), bd->payload, it->second.addr)) it->second.down++;
  // Uses the arrival time the session noted, and counts as activity even if the local send failed.
  it->second.lastActive = d.at;
}

void UDPForwarder::ReadLocal() {
  // At most 512 receives a round, skipped ones included, so a busy local sender can't hold up the
  // relay side.
  for (int i = 0; i < 512; i++) {
    auto r = network::RecvFrom(sock_.fd(), buf_, 0);
    if (r.status == network::RecvStatus::kInterrupted) continue;
    if (r.status == network::RecvStatus::kTruncated) continue;
    if (r.status != network::RecvStatus::kOk) return;
    if (r.size > kMaxUplinkPayload) continue;  // the relay would cut it
    std::span<const uint8_t> payload(buf_.data(), r.size);
    std::string key = r.from.ToString();
    base::MonoTime now = base::MonoClock::now();
    auto found = by_addr_.find(key);
    if (found == by_addr_.end()) {
      // At the limit a new sender's datagram is dropped without an answer. Refused peers count
      // too, until they fall idle.
      if (peers_.size() >= opts_.maxPeers) continue;
      uint16_t id = NextId();
      Peer& p = peers_[id];
      p.addr = r.from;
      p.openedAt = p.lastActive = now;
      // The first datagram is kept, since nothing can be sent before the relay has opened the
      // bridge; HandleMessages sends it on.
      p.pending.emplace_back(payload.begin(), payload.end());
      by_addr_[key] = id;
      (void)client_.SendReliable(pr::kChannelUDPBridge, pr::kUDPOpen,
                                 pr::EncodeBridgeOpen({id, opts_.target.port, opts_.target.host}));
      continue;
    }
    Peer& p = peers_[found->second];
    // Set before the state is looked at, so a refused sender that keeps sending stays refused and
    // does not cause a new open.
    p.lastActive = now;
    if (p.state == State::kOpen) {
      SendUp(found->second, p, payload);
    } else if (p.state == State::kOpening && p.pending.size() < 256) {
      p.pending.emplace_back(payload.begin(), payload.end());
    }
  }
}

void UDPForwarder::HandleMessages() {
  while (auto m = client_.TakeMessage(pr::kChannelUDPBridge)) {
    if (m->SubType == pr::kUDPOpenResult) {
      auto r = pr::DecodeBridgeOpenResult(m->Body);
      if (!r) continue;
      auto it = peers_.find(r->id);
      // An answer that comes after the timeout finds the peer in kFailed and is ignored.
      if (it == peers_.end() || it->second.state != State::kOpening) continue;
      Peer& p = it->second;
      if (r->ok) {
        p.state = State::kOpen;
        if (on_event_) on_event_({BridgeEvent::Kind::kOpen, r->id, p.addr.ToString(), "", 0, 0});
        // Sent in order of arrival. Step handles messages before it reads the local socket, so the
        // waiting datagrams go out ahead of newer ones.
        for (const auto& d : p.pending) SendUp(r->id, p, Bytes(d));
        p.pending.clear();
      } else {
        // The peer stays, refused, until it falls idle: its next datagrams
        // do not ask the relay again.
        p.state = State::kFailed;
        p.pending.clear();
        if (on_event_) on_event_({BridgeEvent::Kind::kOpenFailed, r->id, p.addr.ToString(), r->reason, 0, 0});
      }
    } else if (m->SubType == pr::kUDPClose) {
      auto id = pr::DecodeBridgeClose(m->Body);
      // The relay closed it, so it needs no close back. The next datagram from the same address
      // starts a new peer with a new id.
      if (id) Drop(*id, "relay", false);
    }
  }
}

void UDPForwarder::Step(Millis wait) {
  // Both sockets are watched for input throughout: datagrams are sent or dropped at once, so there
  // is no backlog or window to wait for as with TCP.
  pollfd pfds[2] = {{client_.fd(), POLLIN, 0}, {sock_.fd(), POLLIN, 0}};
  int n = ::poll(pfds, 2, static_cast<int>(wait.count()));
  for (int i = 0; i < 512 && client_.Poll(Millis(0)); i++) {
  }
  client_.FlushAck();
  HandleMessages();
  if (n > 0 && (pfds[1].revents & POLLIN)) ReadLocal();
  base::MonoTime now = base::MonoClock::now();
  // Gathered first, because dropping an idle peer erases it from the map being walked.
  std::vector<uint16_t> idle, unanswered;
  for (auto& [id, p] : peers_) {
    if (p.state == State::kOpening && now - p.openedAt > opts_.openTimeout) unanswered.push_back(id);
    else if (now - p.lastActive > opts_.idle) idle.push_back(id);
  }
  for (uint16_t id : unanswered) {
    Peer& p = peers_[id];
    // The peer stays in the map as refused and lastActive is left alone, so it still goes once it
    // has been idle long enough.
    p.state = State::kFailed;
    p.pending.clear();
    if (on_event_) on_event_({BridgeEvent::Kind::kOpenFailed, id, p.addr.ToString(), "no answer from the relay to the open", 0, 0});
  }
  for (uint16_t id : idle) Drop(id, "idle", true);
}

// ---------------------------------------------------------------------------
// The commands.

base::Result<std::unique_ptr<PhoneClient>> ConnectForCommand(const CommonOptions& o);

namespace {

// The handler only sets this flag, which is about all a signal handler may portably do; RunLoop
// reads it between steps.
volatile std::sig_atomic_t g_stop = 0;
void OnStopSignal(int) { g_stop = 1; }

void CatchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll returns at once
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// Flushed after each line, so a program reading the output through a pipe sees every event when it
// happens.
void Line(const CommonOptions& o, const base::OrderedJson& j, const std::string& text) {
  if (o.json) {
    std::printf("%s\n", base::DumpJson(j).c_str());
  } else {
    std::printf("%s\n", text.c_str());
  }
  std::fflush(stdout);
}

// In JSON mode errors go to stdout with the other objects, so a reader follows one stream; plain
// text goes to stderr.
void ErrorLine(const CommonOptions& o, const std::string& what) {
  if (o.json) {
    base::OrderedJson j = Typed("error");
    j["ok"] = false;
    j["error"] = what;
    std::printf("%s\n", base::DumpJson(j).c_str());
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "ombrix-phone: %s\n", what.c_str());
  }
}

// The returned function keeps a reference to o and the bare proto pointer, so both must outlive
// the forwarder that calls it.
BridgeEventFn Printer(const CommonOptions& o, const char* proto) {
  return [&o, proto](const BridgeEvent& e) {
    base::OrderedJson j;
    std::string text;
    switch (e.kind) {
      case BridgeEvent::Kind::kOpen:
        j = Typed("open");
        j["ok"] = true;
        j["id"] = e.id;
        j["peer"] = e.peer;
        text = std::string(proto) + " #" + std::to_string(e.id) + " " + e.peer + ": connected";
        break;
      case BridgeEvent::Kind::kOpenFailed:
        j = Typed("open");
        j["ok"] = false;
        j["id"] = e.id;
        j["peer"] = e.peer;
        j["error"] = e.text;
        // The text may come from the relay, so it is made valid UTF-8 before it is printed.
        text = std::string(proto) + " #" + std::to_string(e.id) + " " + e.peer + ": refused: " + base::RepairUTF8(e.text);
        break;
      case BridgeEvent::Kind::kClosed:
        j = Typed("close");
        j["id"] = e.id;
        j["peer"] = e.peer;
        j["by"] = e.text;
        // Bytes for TCP, datagrams for UDP.
        j["up"] = e.up;
        j["down"] = e.down;
        text = std::string(proto) + " #" + std::to_string(e.id) + " " + e.peer + ": closed by " + e.text + " (" +
               std::to_string(e.up) + " up, " + std::to_string(e.down) + " down)";
        break;
    }
    Line(o, j, text);
  };
}

struct Operands {
  uint16_t localPort = 0;
  BridgeTarget target;
};

// Checks everything before a connection is made. Local port 0 is accepted and means a free port,
// as in `0 example.com:443`.
base::Result<Operands> ReadOperands(const CommonOptions& o) {
  if (o.operands.size() != 2) return base::Err("LOCALPORT and HOST:PORT wanted");
  auto lp = ParseLocalPort(o.operands[0]);
  if (!lp.ok()) return base::Err("LOCALPORT: " + lp.error_text());
  auto t = ParseBridgeTarget(o.operands[1]);
  if (!t.ok()) return t.error();
  return Operands{*lp, *t};
}

// --check: one open, its answer, a close when it worked.
int Check(const CommonOptions& o, PhoneClient& c, uint8_t channel, const BridgeTarget& t, uint8_t closeSub) {
  // A fixed id will do: no forwarder is running in this mode, so no other bridge is open.
  const uint16_t id = 1;
  auto m = c.Request(channel, 1, pr::EncodeBridgeOpen({id, t.port, t.host}), 2, Millis(o.GetInt("reply-timeout", 6000)));
  if (!m.ok()) {
    ErrorLine(o, m.error_text());
    c.Bye();
    return 1;
  }
  // An answer that can't be decoded counts as a failure and is reported as "malformed answer".
  auto r = pr::DecodeBridgeOpenResult(m->Body);
  bool ok = r && r->ok;
  std::string reason = r ? r->reason : "malformed answer";
  base::OrderedJson j = Typed("check");
  j["ok"] = ok;
  j["target"] = t.host + ":" + std::to_string(t.port);
  if (!ok) j["error"] = reason;
  Line(o, j, t.host + ":" + std::to_string(t.port) + (ok ? ": reachable" : ": " + base::RepairUTF8(reason)));
  if (ok) {
    (void)c.SendReliable(channel, closeSub, pr::EncodeBridgeClose(id));
    // Let the close be acknowledged before the bye.
    base::MonoTime until = base::MonoClock::now() + Millis(500);
    while (c.UnackedReliable() > 0 && base::MonoClock::now() < until) c.Poll(Millis(15));
  }
  c.Bye();
  return ok ? 0 : 1;
}

// The loop both commands share: steps until a signal, --seconds, the
// forwarder's own end, or the relay's silence.
template <typename F>
int RunLoop(const CommonOptions& o, PhoneClient& c, F& fwd, const std::function<bool()>& done) {
  // 0 means no time limit. F needs only Step() and CloseAll(); whatever end the forwarder has of
  // its own comes in through done.
  const long seconds = o.GetInt("seconds", 0);
  const auto silenceLimit = std::chrono::seconds(o.GetInt("silence-limit", 30));
  base::MonoTime start = base::MonoClock::now(), lastHeard = start, lastPing = start;
  uint64_t seen = c.datagramsIn();
  int rc = 0;
  while (!g_stop) {
    if (seconds > 0 && base::MonoClock::now() - start >= std::chrono::seconds(seconds)) break;
    if (done()) break;
    // Step waits at most 15 ms for traffic, which bounds how late a stop signal, the time limit or
    // the relay's silence is noticed.
    fwd.Step(Millis(15));
    base::MonoTime now = base::MonoClock::now();
    // Any datagram that arrived counts as a sign of life, not just bridge data, so an answer to a
    // ping is enough.
    if (c.datagramsIn() != seen) {
      seen = c.datagramsIn();
      lastHeard = now;
    }
    // The session ends after 30 s of silence: a ping every 5 s keeps an
    // idle forward alive and shows that the relay is still there.
    if (now - lastPing >= std::chrono::seconds(5)) {
      std::vector<uint8_t> ping(16, 0);
      (void)c.Send(pr::kTypePing, ping);
      lastPing = now;
    }
    if (now - lastHeard >= silenceLimit) {
      ErrorLine(o, "the relay has sent nothing for " + std::to_string(silenceLimit.count()) + " s");
      rc = 1;
      break;
    }
  }
  fwd.CloseAll("end");
  // Gives the close messages up to half a second to be acknowledged. After a silence the relay
  // would not answer, so the wait is skipped.
  base::MonoTime until = base::MonoClock::now() + Millis(500);
  while (rc == 0 && c.UnackedReliable() > 0 && base::MonoClock::now() < until) c.Poll(Millis(15));
  c.Bye();
  return rc;
}

}  // namespace

// Exits with 2 for bad operands and with 1 if connecting, listening or the session fails. The
// operands are read first, so a typing error costs no connection.
int TCPCommand(const CommonOptions& o) {
  auto ops = ReadOperands(o);
  if (!ops.ok()) {
    ErrorLine(o, ops.error_text());
    return 2;
  }
  auto cr = ConnectForCommand(o);
  if (!cr.ok()) {
    ErrorLine(o, cr.error_text());
    return 1;
  }
  PhoneClient& c = **cr;
  // The check opens no local port; it only asks the relay whether it can reach the target.
  if (o.Flag("check")) return Check(o, c, pr::kChannelTCPBridge, ops->target, pr::kTCPClose);
  TCPForwarder::Options fo;
  fo.listen = o.Get("listen", "127.0.0.1");
  fo.localPort = ops->localPort;
  fo.target = ops->target;
  fo.maxConns = static_cast<size_t>(o.GetInt("max-conns", 16));
  fo.window = static_cast<size_t>(o.GetInt("window", 40));
  fo.openTimeout = Millis(o.GetInt("reply-timeout", 6000));
  fo.once = o.Flag("once");
  // Must be declared after cr: locals are destroyed in reverse order, and the forwarder's
  // destructor still uses the client.
  TCPForwarder fwd(c, fo, Printer(o, "tcp"));
  if (auto st = fwd.Listen(); !st.ok()) {
    ErrorLine(o, st.error_text());
    c.Bye();
    return 1;
  }
  // From here a stop signal only sets g_stop, so RunLoop can still close the bridges and say
  // goodbye to the relay.
  CatchStopSignals();
  std::string target = fo.target.host + ":" + std::to_string(fo.target.port);
  base::OrderedJson j = Typed("listening");
  // Shows the port really bound, which differs from the operand when that was 0.
  j["local"] = fo.listen + ":" + std::to_string(fwd.localPort());
  j["target"] = target;
  j["relay"] = c.relay().ToString();
  Line(o, j, "forwarding tcp " + fo.listen + ":" + std::to_string(fwd.localPort()) + " -> " + target + " through " +
                 c.relay().ToString());
  return RunLoop(o, c, fwd, [&] { return fwd.done(); });
}

int UDPCommand(const CommonOptions& o) {
  auto ops = ReadOperands(o);
  if (!ops.ok()) {
    ErrorLine(o, ops.error_text());
    return 2;
  }
  auto cr = ConnectForCommand(o);
  if (!cr.ok()) {
    ErrorLine(o, cr.error_text());
    return 1;
  }
  PhoneClient& c = **cr;
  if (o.Flag("check")) return Check(o, c, pr::kChannelUDPBridge, ops->target, pr::kUDPClose);
  UDPForwarder::Options fo;
  fo.listen = o.Get("listen", "127.0.0.1");
  fo.localPort = ops->localPort;
  fo.target = ops->target;
  fo.maxPeers = static_cast<size_t>(o.GetInt("max-peers", 16));
  // The option is in seconds, the field in milliseconds: the default 60 becomes 60000.
  fo.idle = Millis(o.GetInt("idle", 60) * 1000);
  fo.openTimeout = Millis(o.GetInt("reply-timeout", 3000));
  // As in TCPCommand, it comes after cr so that it is destroyed while the client still exists.
  UDPForwarder fwd(c, fo, Printer(o, "udp"));
  if (auto st = fwd.Listen(); !st.ok()) {
    ErrorLine(o, st.error_text());
    c.Bye();
    return 1;
  }
  CatchStopSignals();
  std::string target = fo.target.host + ":" + std::to_string(fo.target.port);
  base::OrderedJson j = Typed("listening");
  j["local"] = fo.listen + ":" + std::to_string(fwd.localPort());
  j["target"] = target;
  j["relay"] = c.relay().ToString();
  Line(o, j, "forwarding udp " + fo.listen + ":" + std::to_string(fwd.localPort()) + " -> " + target + " through " +
                 c.relay().ToString());
  // UDP has no last connection to wait for, so this run ends only by signal, --seconds or the
  // relay's silence.
  return RunLoop(o, c, fwd, [] { return false; });
}

}  // namespace ombrix::phone
