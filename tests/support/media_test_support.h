// A loopback relay on virtual time with one phone session, a phone-side
// reliable channel and a console socket: the fixture of the control message
// and media path tests.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "network/socket.h"
#include "protocol/reliable_channel.h"
#include "protocol/seal.h"
#include "protocol/wire.h"
#include "relay/server.h"
#include "relay/session.h"
#include "support/relay_test_support.h"

namespace ombrix::relay::testing {

// A console's UDP socket on a loopback address (127.0.0.1 unless given).
using ConsoleSocket = ombrix::testsupport::LoopbackPeer;

// A simulator-like console packet: kind 2 (video, frame/unit header) or
// kind 3 (audio, marker 1), `len` bytes, filler derived from `tag`.
inline std::vector<uint8_t> VideoPacket(uint16_t frame, uint16_t unit, uint16_t units, size_t len,
                                        uint8_t tag) {
  std::vector<uint8_t> p(std::max<size_t>(len, 24));
  p[0] = protocol::kConsolePacketVideo;
  p[3] = static_cast<uint8_t>(frame >> 8);
  p[4] = static_cast<uint8_t>(frame);
  const uint32_t word = (uint32_t{unit} << 21) | (uint32_t{static_cast<uint16_t>(units - 1)} << 10);
  p[5] = static_cast<uint8_t>(word >> 24);
  p[6] = static_cast<uint8_t>(word >> 16);
  p[7] = static_cast<uint8_t>(word >> 8);
  p[8] = static_cast<uint8_t>(word);
  for (size_t i = 9; i < p.size(); i++) p[i] = static_cast<uint8_t>(tag + i);
  return p;
}
inline std::vector<uint8_t> AudioPacket(size_t len, uint8_t tag) {
  std::vector<uint8_t> p(std::max<size_t>(len, 20));
  p[0] = protocol::kConsolePacketAudio;
  for (size_t i = 1; i < p.size(); i++) p[i] = static_cast<uint8_t>(tag * 7 + i);
  p[19] = 1;
  return p;
}

struct StreamFixtureOptions {
  bool allowLoopback = true;
  std::vector<std::string> staticIPs;
  // Extra allowed UDP ports beside the fixture console's own port.
  std::vector<uint16_t> extraUDPPorts;
  // TCP ports allowed for bridges (none given: the relay's default set).
  std::vector<uint16_t> extraTCPPorts;
  // The relay's side effects (its media threads pin themselves).
  bool sideEffects = false;
};

class StreamFixture {
 public:
  explicit StreamFixture(StreamFixtureOptions fo = {}) {
    RelayOptions o = LoopbackOptions(dir, &clock);
    o.ManualTimers = true;
    o.DisableSideEffects = !fo.sideEffects;
    o.AllowLoopback = fo.allowLoopback;
    o.StaticPS5IPs = fo.staticIPs;
    o.AllowedUDPPorts.insert(console.port());
    for (uint16_t p : fo.extraUDPPorts) o.AllowedUDPPorts.insert(p);
    for (uint16_t p : fo.extraTCPPorts) o.AllowedTCPPorts.insert(p);
    auto socks = StartRelay(std::move(o), relay);
    if (!socks.empty()) v4 = socks[0];
  }
  ~StreamFixture() {
    if (relay) relay->Stop();
  }
  bool ok() const { return relay && v4; }

  // A new phone session with these capabilities; replaces the previous one.
  bool Connect(uint16_t caps) {
    phone = std::make_unique<Phone>(*relay, v4);
    rc = std::make_unique<protocol::ReliableChannel>();
    inbox.clear();
    media.clear();
    return phone->hello(caps).has_value();
  }
  std::shared_ptr<sessionState> Session() { return RelayServerPeer::findSession(*relay, phone->sessionId); }

  void SendReliable(uint8_t ch, uint8_t sub, std::span<const uint8_t> body) {
    for (const auto& f : rc->Enqueue(ch, sub, body, clock.Now())) phone->send(protocol::kTypeReliableData, f);
  }
  void SendReliable(uint8_t ch, uint8_t sub, const std::string& body) {
    SendReliable(ch, sub, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  }

  // Reads one datagram from the relay: reliable messages go to the inbox
  // (and are acknowledged), everything else to `media`.
  bool Pump(int timeout_ms) {
    auto d = phone->socket().Receive(timeout_ms);
    if (!d) return false;
    auto o = protocol::OpenWithAEAD(*d, &*phone->sessionAEAD);
    if (!o) return true;
    if (o->type == protocol::kTypeReliableData) {
      auto rr = rc->Receive(o->plaintext);
      if (rr.ok) phone->send(protocol::kTypeReliableAck, rr.ack);
      for (auto& m : rr.messages) inbox.push_back(std::move(m));
    } else if (o->type != protocol::kTypeReliableAck) {
      media.push_back(std::move(*o));
    }
    return true;
  }
  std::optional<protocol::DeliveredMessage> Await(uint8_t ch, uint8_t sub, int timeout_ms = 2000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (auto it = inbox.begin(); it != inbox.end(); ++it) {
        if (it->Channel == ch && it->SubType == sub) {
          protocol::DeliveredMessage m = std::move(*it);
          inbox.erase(it);
          return m;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      Pump(static_cast<int>(left.count()));
    }
  }
  // A request and its answer as text (nullopt when none came).
  std::optional<std::string> Ask(uint8_t sub, const std::string& body, uint8_t replySub,
                                 int timeout_ms = 2000) {
    SendReliable(protocol::kChannelControl, sub, body);
    auto m = Await(protocol::kChannelControl, replySub, timeout_ms);
    if (!m) return std::nullopt;
    return std::string(m->Body.begin(), m->Body.end());
  }
  std::optional<base::Json> AskJson(uint8_t sub, const std::string& body, uint8_t replySub,
                                    int timeout_ms = 2000) {
    auto t = Ask(sub, body, replySub, timeout_ms);
    if (!t) return std::nullopt;
    return base::ParseJson(*t);
  }
  std::string OpenBody(const std::string& ip, int port, const std::string& mode = "",
                       const std::string& hostID = "") {
    base::OrderedJson j;
    j["targetIP"] = ip;
    j["hostID"] = hostID;
    j["udpPort"] = port;
    if (!mode.empty()) j["mode"] = mode;
    return base::DumpJson(j);
  }
  // Opens a stream to the fixture console; true on "ok".
  bool OpenConsole(const std::string& mode = "") {
    auto j = AskJson(protocol::kCtrlOpenStreamRequest, OpenBody("127.0.0.1", console.port(), mode),
                     protocol::kCtrlOpenStreamResponse);
    return j && j->value("ok", false);
  }
  // Sends one uplink media datagram, which tells the console where the
  // relay's stream socket is; returns the relay-side address it came from.
  std::optional<network::UDPEndpoint> Uplink(std::string_view text, uint16_t seq = 0, uint8_t flags = 0) {
    auto pt = protocol::EncodeMedia(seq, flags, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    phone->send(protocol::kTypeMedia, pt);
    auto d = console.ReceiveFrom(1000);
    if (!d) return std::nullopt;
    return d->from;
  }
  // Media-path datagrams until `n` arrived or nothing came for timeout_ms.
  std::vector<protocol::Opened> TakeMedia(size_t n, int timeout_ms = 300) {
    while (media.size() < n && Pump(timeout_ms)) {
    }
    std::vector<protocol::Opened> out(std::make_move_iterator(media.begin()), std::make_move_iterator(media.end()));
    media.clear();
    return out;
  }
  int LogCount(const std::string& needle) const {
    return ombrix::testsupport::CountLines(relay->Logs(), needle);
  }
  // The log line of a task may follow its answer: waits up to 2 s for at
  // least `want` lines and gives the count.
  int WaitLogCount(const std::string& needle, int want) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int n = LogCount(needle);
    while (n < want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      n = LogCount(needle);
    }
    return n;
  }

  TempDir dir;
  base::FakeClock clock;
  ConsoleSocket console;
  std::unique_ptr<RelayServer> relay;
  RelaySocketPtr v4;
  std::unique_ptr<Phone> phone;
  std::unique_ptr<protocol::ReliableChannel> rc;
  std::deque<protocol::DeliveredMessage> inbox;
  std::deque<protocol::Opened> media;
};

// Every capability but pacing (paced packets would wait for virtual time).
inline constexpr uint16_t kNoPacing = 0x7F & ~protocol::kCapPacing;

// An open stream whose relay-side address the console has learnt.
struct Streaming {
  explicit Streaming(uint16_t caps, StreamFixtureOptions fo = {}) : f(fo) {
    ok = f.ok() && f.Connect(caps) && f.OpenConsole();
    if (!ok) return;
    auto a = f.Uplink("start");
    ok = a.has_value();
    if (ok) relayStream = *a;
  }
  void Console(const std::vector<uint8_t>& p) { f.console.SendTo(p, relayStream); }
  StreamFixture f;
  bool ok = false;
  network::UDPEndpoint relayStream;
};

}  // namespace ombrix::relay::testing
