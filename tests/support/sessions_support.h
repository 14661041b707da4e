// Support for the end-to-end session tests: a relay run on loopback (real
// sockets and receive tasks, virtual time for the timers), phones built with
// the ombrix_phone client library from the relay's own config.json, and the
// phone-side pieces the client keeps to itself (raw receive, the session key,
// hand-sealed datagrams with chosen counters).
//
// "No reply" is decided without waiting for a timeout: the relay handles the
// datagrams of one socket one at a time, in arrival order, and loopback keeps
// the order of its replies, so whatever the relay answers to a datagram
// arrives before the answer to a sentinel sent after it.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/random.h"
#include "network/addr.h"
#include "network/socket.h"
#include "phone/client.h"
#include "phone/pairing.h"
#include "protocol/crypto.h"
#include "protocol/reliable_channel.h"
#include "protocol/seal.h"
#include "protocol/wire.h"
#include "relay/server.h"
#include "support/common.h"
#include "support/relay_peer.h"
#include "support/relay_test_support.h"

namespace ombrix::sessions_test {

using namespace std::chrono_literals;
namespace pr = ombrix::protocol;

using ombrix::testsupport::TempDir;

// Loopback keeps the order of one sender's datagrams only while the sender
// stays on one CPU: each CPU has its own backlog queue, and under load a
// deferred queue can be overtaken by another CPU's. The tests rely on that
// order (the sentinel above), so a test program pins itself, and with it
// every thread it starts afterwards (the relay's tasks included), to the CPU
// it started on. Call before the first relay starts.
inline bool PinToOneCpu() {
  const int cpu = ::sched_getcpu();
  if (cpu < 0) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

using ombrix::testsupport::DrainQueued;
using ombrix::testsupport::LoopbackSocket;
using ombrix::testsupport::RecvRaw;

// Resident memory of this process in KiB (VmRSS), 0 when unknown.
inline long ResidentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

struct RelayConfig {
  int maxSessions = 0;
  bool lowMem = false;
  // Virtual time and no ticker task: the test calls the tick functions.
  bool virtualTime = true;
  // A console on loopback: loopback targets allowed, these static console
  // addresses and this UDP allow-set.
  bool allowLoopback = false;
  std::vector<std::string> staticConsoles;
  std::vector<uint16_t> udpPorts;
  // TCP allow-set for bridges (empty: the relay's default).
  std::vector<uint16_t> tcpPorts;
};

// A relay run on 127.0.0.1 and ::1 (same random port) in a private
// directory, and the pairing a phone reads from its config.json.
class LoopbackRelay {
 public:
  explicit LoopbackRelay(RelayConfig c = {}) {
    relay::RelayOptions o = relay::testing::LoopbackOptions(dir, nullptr, "Sessions Relay");
    o.MaxSessions = c.maxSessions;
    o.LowMemMode = c.lowMem;
    o.AllowLoopback = c.allowLoopback;
    o.StaticPS5IPs = c.staticConsoles;
    for (uint16_t p : c.udpPorts) o.AllowedUDPPorts.insert(p);
    for (uint16_t p : c.tcpPorts) o.AllowedTCPPorts.insert(p);
    o.OnChange = [this] { changes.fetch_add(1); };
    if (c.virtualTime) {
      o.Clock = &clock;
      o.ManualTimers = true;
    }
    auto r = relay::NewRelayServer(std::move(o));
    if (!r.ok()) {
      error = r.error_text();
      return;
    }
    relay = std::move(r.value());
    ombrix::relay::RelayServerPeer::reliableTap(*relay) = [this](uint64_t id, const pr::DeliveredMessage& m) {
      std::lock_guard<std::mutex> l(tapMu);
      tapped.push_back({id, m});
    };
    base::Status st = relay->Start(0);
    if (!st.ok()) {
      error = st.error_text();
      return;
    }
    port = relay->BoundPort();
    v4 = network::UDPEndpoint(*network::IPAddr::Parse("127.0.0.1"), port);
    v6 = network::UDPEndpoint(*network::IPAddr::Parse("::1"), port);
    auto p = phone::LoadPairingFromConfig(dir.file("config.json"));
    if (!p.ok()) {
      error = p.error_text();
      return;
    }
    pairing = std::move(p.value());
  }
  ~LoopbackRelay() {
    if (relay) relay->Stop();
  }
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  bool ok() const { return relay && relay->IsRunning() && error.empty(); }

  std::unique_ptr<phone::PhoneClient> Phone(bool ipv6 = false) {
    auto c = phone::PhoneClient::Open(pairing, ipv6 ? v6 : v4);
    return c.ok() ? std::move(c.value()) : nullptr;
  }

  // Moves virtual time on; the relay's limiter for replies to senders that
  // have not proven themselves refills with it.
  void Breathe(base::Duration d = 3s) { clock.Advance(d); }

  std::vector<std::string> Logs() const { return relay->Logs(); }
  // Log lines without their "hh:mm:ss " prefix, from index `from` on.
  std::vector<std::string> Messages(size_t from = 0) const {
    std::vector<std::string> out;
    auto logs = relay->Logs();
    for (size_t i = from; i < logs.size(); i++) out.push_back(logs[i].size() > 9 ? logs[i].substr(9) : logs[i]);
    return out;
  }
  int LogCount(const std::string& needle) const { return ombrix::testsupport::CountLines(relay->Logs(), needle); }
  std::vector<std::pair<uint64_t, pr::DeliveredMessage>> Tapped() {
    std::lock_guard<std::mutex> l(tapMu);
    return tapped;
  }
  std::optional<relay::RelayServerPeer::SessionView> View(uint64_t id) const {
    for (auto& v : relay::RelayServerPeer::sessionViews(*relay))
      if (v.id == id) return v;
    return std::nullopt;
  }
  uint64_t Migrations() const {
    auto l = ombrix::relay::RelayServerPeer::Lock(*relay);
    return ombrix::relay::RelayServerPeer::migrations(*relay);
  }
  uint64_t TotalSessions() const {
    auto l = ombrix::relay::RelayServerPeer::Lock(*relay);
    return ombrix::relay::RelayServerPeer::totalSessions(*relay);
  }

  TempDir dir;
  base::FakeClock clock;
  std::unique_ptr<relay::RelayServer> relay;
  phone::PairingInfo pairing;
  uint16_t port = 0;
  network::UDPEndpoint v4, v6;
  std::string error;
  std::atomic<int> changes{0};  // calls of the relay's change callback

 private:
  std::mutex tapMu;
  std::vector<std::pair<uint64_t, pr::DeliveredMessage>> tapped;
};

// The phone-side view of one PhoneClient's session that the client keeps to
// itself: the session key (derived again from the pairing secret and the two
// nonces), hand-sealed datagrams with chosen counters, and raw receipt.
class SessionPeer {
 public:
  SessionPeer(phone::PhoneClient& c, const phone::PairingInfo& pairing)
      : client_(c), pairing_(*pr::AEAD::New(pairing.secret)) {
    auto key = pr::DeriveSessionKey(pairing.secret, c.session().clientNonce, c.session().serverNonce);
    if (key.ok()) session_.emplace(*key);
  }

  bool ok() const { return session_.has_value(); }
  uint64_t id() const { return client_.session().id; }
  const pr::AEAD& sessionAEAD() const { return *session_; }
  const pr::AEAD& pairingAEAD() const { return pairing_; }

  // A session datagram with an explicit counter (direction bit 0 unless the
  // caller sets it) and session id.
  std::vector<uint8_t> Seal(uint8_t type, std::span<const uint8_t> pt, uint64_t counter,
                            std::optional<uint64_t> sessionId = std::nullopt) const {
    return pr::SealWithAEAD(type, sessionId ? *sessionId : id(), counter, pt, &*session_).value();
  }
  // A session datagram with the client's next counter.
  std::vector<uint8_t> Next(uint8_t type, std::span<const uint8_t> pt) {
    return client_.SealSession(type, pt).value();
  }

  std::optional<pr::Opened> Open(std::span<const uint8_t> d) const { return pr::OpenWithAEAD(d, &*session_); }

  // Sends a ping with a unique 12-byte marker (with the client's next
  // counter) and returns every raw datagram that arrived before its reply;
  // nullopt when the reply does not come within 3 s.
  std::optional<std::vector<std::vector<uint8_t>>> SyncByPing() {
    std::vector<uint8_t> ping(16);
    base::RandomBytes(ping);
    auto sealed = Next(pr::kTypePing, ping);
    return SyncOn(sealed, [&](std::span<const uint8_t> d) {
      auto o = Open(d);
      return o && o->type == pr::kTypePing && o->plaintext.size() >= 12 &&
             std::equal(o->plaintext.begin(), o->plaintext.begin() + 12, ping.begin());
    });
  }
  // The same with a probe (pairing key) as the sentinel: leaves the session's
  // replay window alone.
  std::optional<std::vector<std::vector<uint8_t>>> SyncByProbe() {
    pr::Probe p;
    p.echo = base::RandomU64();
    base::RandomBytes(p.token);
    auto sealed =
        pr::SealWithAEAD(pr::kTypeProbe, 0, pr::RandomNonceCounter(false), pr::EncodeProbe(p), &pairing_).value();
    return SyncOn(sealed, [&](std::span<const uint8_t> d) {
      auto o = pr::OpenWithAEAD(d, &pairing_);
      if (!o || o->type != pr::kTypePong) return false;
      auto pong = pr::DecodePong(o->plaintext);
      return pong && pong->echo == p.echo;
    });
  }

  // Sends d, then a ping sentinel; the raw datagrams that answered d.
  std::optional<std::vector<std::vector<uint8_t>>> Exchange(std::span<const uint8_t> d) {
    client_.SendRaw(d);
    return SyncByPing();
  }
  // The same with the probe sentinel.
  std::optional<std::vector<std::vector<uint8_t>>> ExchangeKeepingWindow(std::span<const uint8_t> d) {
    client_.SendRaw(d);
    return SyncByProbe();
  }

  // The replies to d opened with the session key (others are left out).
  std::vector<pr::Opened> ExchangeOpened(std::span<const uint8_t> d, bool keepWindow = false) {
    std::vector<pr::Opened> out;
    auto raw = keepWindow ? ExchangeKeepingWindow(d) : Exchange(d);
    if (!raw) return out;
    for (auto& r : *raw)
      if (auto o = Open(r)) out.push_back(std::move(*o));
    return out;
  }

 private:
  template <typename IsSentinel>
  std::optional<std::vector<std::vector<uint8_t>>> SyncOn(std::span<const uint8_t> sentinel, IsSentinel isIt) {
    client_.SendRaw(sentinel);
    std::vector<std::vector<uint8_t>> before;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto d = RecvRaw(client_.fd(), 100ms);
      if (!d) continue;
      if (isIt(*d)) return before;
      before.push_back(std::move(*d));
    }
    return std::nullopt;
  }

  phone::PhoneClient& client_;
  pr::AEAD pairing_;
  std::optional<pr::AEAD> session_;
};

using ombrix::testsupport::SealUnchecked;

// The address the relay sees for a client socket on 127.0.0.1 / ::1.
inline network::UDPEndpoint SeenAs(const phone::PhoneClient& c) {
  network::UDPEndpoint e = *c.LocalEndpoint();
  e.ip = c.relay().ip;
  return e;
}
inline network::UDPEndpoint SeenAs(const network::UDPSocket& s, bool ipv6 = false) {
  network::UDPEndpoint e = *s.LocalEndpoint();
  e.ip = *network::IPAddr::Parse(ipv6 ? "::1" : "127.0.0.1");
  return e;
}

// A hello with the client's defaults and some changes.
inline phone::HelloOptions HelloWith(uint16_t caps = 0x7F, uint16_t size = 0, bool withCaps = true) {
  phone::HelloOptions h;
  h.capabilities = caps;
  h.requestedSize = size;
  h.withCapabilities = withCaps;
  return h;
}

// A NUL-terminated marker, at least 16 bytes (a ping or media payload that
// names itself).
inline std::vector<uint8_t> Marked(std::string_view m) {
  std::vector<uint8_t> p(std::max<size_t>(16, m.size() + 1), 0);
  std::copy(m.begin(), m.end(), p.begin());
  return p;
}

inline std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// A reliable data frame (type 16 plaintext).
inline std::vector<uint8_t> Frame(uint32_t seq, uint8_t ch, uint8_t sub, uint8_t flags, std::string_view body,
                                  uint32_t ack = 0) {
  return pr::EncodeReliableFrame(seq, ack, ch, sub, flags,
                                 std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

// The marker of the next ping reply arriving on fd; "?" for anything else.
inline std::optional<std::string> PingMarkOn(int fd, const SessionPeer& peer) {
  auto d = RecvRaw(fd, std::chrono::milliseconds(2000));
  if (!d) return std::nullopt;
  auto o = peer.Open(*d);
  if (!o || o->type != pr::kTypePing) return std::string("?");
  return std::string(reinterpret_cast<const char*>(o->plaintext.data()));
}

// The body of an open-stream request towards a console on 127.0.0.1.
inline std::vector<uint8_t> OpenStreamBody(uint16_t consolePort) {
  const std::string j = "{\"targetIP\":\"127.0.0.1\",\"udpPort\":" + std::to_string(consolePort) + "}";
  return std::vector<uint8_t>(j.begin(), j.end());
}

}  // namespace ombrix::sessions_test
