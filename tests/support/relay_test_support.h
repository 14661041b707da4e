// Helpers for the relay's in-process tests: a private directory, a relay on
// loopback with virtual time, and a phone-side UDP socket on loopback.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "network/socket.h"
#include "profile/config.h"
#include "protocol/crypto.h"
#include "protocol/seal.h"
#include "protocol/wire.h"
#include "relay/server.h"
#include "support/common.h"
#include "support/relay_peer.h"

namespace ombrix::relay::testing {

using ombrix::testsupport::TempDir;

// A loopback-only relay without side effects or signaling, its
// configuration and log in dir, named name.
inline RelayOptions LoopbackOptions(const TempDir& dir, const base::Clock* clock = nullptr,
                                    const std::string& name = "Test Relay") {
  RelayOptions o;
  o.Store = std::make_shared<profile::ConfigStore>(dir.file("config.json"));
  // Signaling off: a relay under test that is not loopback-only would
  // otherwise build a transport to the public default server and reach
  // for it when started. Tests of the rendezvous give their own transport.
  if (auto loaded = o.Store->LoadOrCreate(name); loaded.ok()) {
    profile::Config c = loaded->config;
    c.SignalURL = "off";
    (void)o.Store->Save(c);
  }
  o.LogDir = dir.file("logs");
  o.BindLoopbackOnly = true;
  o.DisableSideEffects = true;
  o.DeviceName = name;
  o.Clock = clock;
  return o;
}

// Counts entries of a /proc/self directory (threads or descriptors).
inline int CountProcEntries(const char* dir) {
  int n = 0;
  DIR* d = ::opendir(dir);
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

// A phone's socket on 127.0.0.1 (or ::1).
using PhoneSocket = ombrix::testsupport::LoopbackPeer;

// The phone side of the protocol, driving the relay's handleInboundDatagram
// directly (the relay's replies travel over loopback to the phone socket).
class Phone {
 public:
  Phone(RelayServer& relay, RelaySocketPtr relaySock, bool ipv6 = false)
      : relay_(relay), relaySock_(std::move(relaySock)), sock_(ipv6),
        pairing_(protocol::AEAD(relay.PairingSecret())) {
    base::RandomBytes(nonce);
  }

  std::array<uint8_t, 16> nonce{};
  uint64_t sessionId = 0;
  uint64_t counter = 0;  // last session counter used
  std::optional<protocol::AEAD> sessionAEAD;
  std::optional<protocol::HelloAck> lastAck;

  PhoneSocket& socket() { return sock_; }
  const network::UDPEndpoint& endpoint() const { return sock_.endpoint(); }
  const RelaySocketPtr& relaySocket() const { return relaySock_; }
  void setRelaySocket(RelaySocketPtr s) { relaySock_ = std::move(s); }

  std::vector<uint8_t> sealedHello(uint16_t caps = 0x7F, std::string_view name = "Pixel",
                                   uint16_t requested = 0, bool withCaps = true) const {
    protocol::Hello h;
    h.clientNonce = nonce;
    h.requestedSize = requested;
    h.clientName = std::string(name);
    h.capabilities = caps;
    return protocol::SealWithAEAD(protocol::kTypeHello, 0, protocol::RandomNonceCounter(false),
                                  protocol::EncodeHello(h, withCaps), &pairing_)
        .value();
  }
  std::vector<uint8_t> sealedProbe(uint64_t echo, size_t len = 24) const {
    protocol::Probe p;
    p.echo = echo;
    for (size_t i = 0; i < 16; i++) p.token[i] = static_cast<uint8_t>(i + 1);
    std::vector<uint8_t> pt = protocol::EncodeProbe(p);
    pt.resize(len);
    return protocol::SealWithAEAD(protocol::kTypeProbe, 0, protocol::RandomNonceCounter(false), pt,
                                  &pairing_)
        .value();
  }

  void deliver(std::span<const uint8_t> datagram) { deliverFrom(datagram, endpoint()); }
  void deliverFrom(std::span<const uint8_t> datagram, const network::UDPEndpoint& from) {
    RelayServerPeer::handleInboundDatagram(relay_, datagram, from, relaySock_);
  }

  // Sends a hello and reads the hello-ack; on success the session key is
  // derived and the session id stored.
  std::optional<protocol::HelloAck> hello(uint16_t caps = 0x7F, std::string_view name = "Pixel",
                                          uint16_t requested = 0) {
    deliver(sealedHello(caps, name, requested));
    return readHelloAck();
  }
  std::optional<protocol::HelloAck> readHelloAck(int timeout_ms = 1000) {
    auto d = sock_.Receive(timeout_ms);
    if (!d) return std::nullopt;
    auto opened = protocol::OpenWithAEAD(*d, &pairing_);
    if (!opened || opened->type != protocol::kTypeHelloAck) return std::nullopt;
    auto ack = protocol::DecodeHelloAck(opened->plaintext);
    if (!ack || opened->sessionId != ack->sessionId) return std::nullopt;
    auto key = protocol::DeriveSessionKey(relay_.PairingSecret(), nonce, ack->serverNonce);
    if (!key.ok()) return std::nullopt;
    sessionAEAD.emplace(*key);
    sessionId = ack->sessionId;
    lastAck = ack;
    return ack;
  }
  std::optional<protocol::Pong> readPong(int timeout_ms = 1000) {
    auto d = sock_.Receive(timeout_ms);
    if (!d) return std::nullopt;
    auto opened = protocol::OpenWithAEAD(*d, &pairing_);
    if (!opened || opened->type != protocol::kTypePong || opened->sessionId != 0) return std::nullopt;
    return protocol::DecodePong(opened->plaintext);
  }

  // A session datagram with the next counter (or the one given; any
  // counter, even one the sealing functions refuse, such as 0).
  std::vector<uint8_t> sealed(uint8_t type, std::span<const uint8_t> pt,
                              std::optional<uint64_t> ctr = std::nullopt) {
    uint64_t c = ctr ? *ctr : ++counter;
    return ombrix::testsupport::SealUnchecked(type, sessionId, c, pt, *sessionAEAD);
  }
  void send(uint8_t type, std::span<const uint8_t> pt, std::optional<uint64_t> ctr = std::nullopt) {
    deliver(sealed(type, pt, ctr));
  }
  void ping(std::span<const uint8_t> pt = {}) { send(protocol::kTypePing, pt); }

  // The next session datagram from the relay, opened.
  std::optional<protocol::Opened> receive(int timeout_ms = 1000) {
    auto d = sock_.Receive(timeout_ms);
    if (!d || !sessionAEAD) return std::nullopt;
    return protocol::OpenWithAEAD(*d, &*sessionAEAD);
  }
  // Every datagram that arrives within a short while, opened with the
  // session key (others are counted as unopened).
  std::vector<protocol::Opened> receiveAll(int timeout_ms = 30) {
    std::vector<protocol::Opened> out;
    for (auto& d : sock_.Drain(timeout_ms)) {
      if (!sessionAEAD) continue;
      if (auto o = protocol::OpenWithAEAD(d, &*sessionAEAD)) out.push_back(std::move(*o));
    }
    return out;
  }
  bool nothingArrives(int timeout_ms = 60) { return !sock_.Receive(timeout_ms).has_value(); }

 private:
  RelayServer& relay_;
  RelaySocketPtr relaySock_;
  PhoneSocket sock_;
  protocol::AEAD pairing_;
};

// Makes a relay from o into relay and starts it; gives the run's sockets
// (IPv4 first), none when either step failed.
inline std::vector<RelaySocketPtr> StartRelay(RelayOptions o, std::unique_ptr<RelayServer>& relay) {
  auto r = NewRelayServer(std::move(o));
  if (!r.ok()) return {};
  relay = std::move(r.value());
  if (!relay->Start(0).ok()) return {};
  return RelayServerPeer::runSockets(*relay);
}

// A running loopback relay on virtual time with manual timers.
struct RelayFixture {
  explicit RelayFixture(int maxSessions = 0, bool lowMem = false) {
    RelayOptions o = LoopbackOptions(dir, &clock);
    o.ManualTimers = true;
    o.MaxSessions = maxSessions;
    o.LowMemMode = lowMem;
    auto socks = StartRelay(std::move(o), relay);
    if (socks.size() >= 2) {
      v4 = socks[0];
      v6 = socks[1];
    }
  }
  ~RelayFixture() {
    if (relay) relay->Stop();
  }
  bool ok() const { return relay && v4 && v6; }
  std::unique_ptr<Phone> phone(bool ipv6 = false) {
    return std::make_unique<Phone>(*relay, ipv6 ? v6 : v4, ipv6);
  }
  std::shared_ptr<sessionState> session(uint64_t id) { return RelayServerPeer::findSession(*relay, id); }
  int logCount(const std::string& needle) const {
    return ombrix::testsupport::CountLines(relay->Logs(), needle);
  }

  TempDir dir;
  base::FakeClock clock;
  std::unique_ptr<RelayServer> relay;
  RelaySocketPtr v4, v6;
};

}  // namespace ombrix::relay::testing
