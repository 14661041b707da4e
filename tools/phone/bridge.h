// ombrix-phone tcp / udp: a local port forwarded through the relay's LAN
// service bridges to HOST:PORT on the home LAN. TCP: every local connection
// becomes one TCP bridge (channel 1) whose bytes ride the reliable channel.
// UDP: every local peer address gets one UDP channel (channel 2) whose
// datagrams travel as bridge datagrams (type 37).
//
// Single-threaded like PhoneClient: Step() waits for the local sockets and
// the relay's socket together and does what is due.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "network/addr.h"
#include "network/socket.h"
#include "phone/client.h"

namespace ombrix::phone {

struct BridgeTarget {
  std::string host;  // sent as written; the relay decides whether it is allowed
  uint16_t port = 0;
};
// "HOST:PORT" with a port of 1-65535.
base::Result<BridgeTarget> ParseBridgeTarget(std::string_view text);
// LOCALPORT: 0-65535 (0 = a free port the system picks).
base::Result<uint16_t> ParseLocalPort(std::string_view text);

// What a forwarder reports, for the command's output and for tests.
struct BridgeEvent {
  enum class Kind { kOpen, kOpenFailed, kClosed };
  Kind kind = Kind::kOpen;
  uint16_t id = 0;   // stream or channel id
  std::string peer;  // the local peer
  std::string text;  // failure reason; for kClosed who closed: "relay", "local", "idle", "end"
  uint64_t up = 0;   // bytes (TCP) or datagrams (UDP) towards the LAN service
  uint64_t down = 0; // and back
};
using BridgeEventFn = std::function<void(const BridgeEvent&)>;

// Local data waiting for the relay is read only while fewer than `window`
// reliable frames are unacknowledged, the same measure the relay uses.
inline constexpr size_t kPhoneTCPWindow = 40;
// Data from the relay that the local application has not read yet; past it
// the relay's socket is not read (its frames stay unacknowledged, so the
// relay's own window stops its reader).
inline constexpr size_t kPhonePendingLimit = 4 << 20;

class TCPForwarder {
 public:
  struct Options {
    std::string listen = "127.0.0.1";
    uint16_t localPort = 0;
    BridgeTarget target;
    size_t maxConns = 16;
    size_t window = kPhoneTCPWindow;
    Millis openTimeout{6000};
    bool once = false;  // accept one connection; done when it closed
  };
  TCPForwarder(PhoneClient& client, Options o, BridgeEventFn onEvent);
  ~TCPForwarder();
  TCPForwarder(const TCPForwarder&) = delete;
  TCPForwarder& operator=(const TCPForwarder&) = delete;

  base::Status Listen();
  uint16_t localPort() const { return local_port_; }
  // Waits up to `wait` for the sockets, then handles what arrived.
  void Step(Millis wait);
  bool done() const { return opts_.once && accepted_ > 0 && conns_.empty(); }
  size_t connections() const { return conns_.size(); }
  // Closes every local connection and tells the relay.
  void CloseAll(const char* why);

 private:
  struct Conn {
    int fd = -1;
    bool open = false;  // the relay answered "connected"
    bool relayClosed = false;
    std::string peer;
    base::MonoTime openedAt{};
    std::deque<std::vector<uint8_t>> out;  // from the relay, to write locally
    size_t outOffset = 0;                  // written part of out.front()
    size_t outBytes = 0;
    uint64_t up = 0, down = 0;
  };
  void Accept();
  void HandleMessages();
  void ReadLocal(uint16_t id, Conn& c);
  bool WriteLocal(Conn& c);  // false: the local side is gone
  void Drop(uint16_t id, const char* why, bool tellRelay);
  size_t PendingBytes() const;
  uint16_t NextId();

  PhoneClient& client_;
  Options opts_;
  BridgeEventFn on_event_;
  int listen_fd_ = -1;
  uint16_t local_port_ = 0;
  uint16_t next_id_ = 0;
  size_t accepted_ = 0;
  std::map<uint16_t, Conn> conns_;
  std::vector<uint8_t> buf_;
};

class UDPForwarder {
 public:
  struct Options {
    std::string listen = "127.0.0.1";
    uint16_t localPort = 0;
    BridgeTarget target;
    size_t maxPeers = 16;
    Millis idle{60000};
    Millis openTimeout{3000};
  };
  // Takes over client.onSessionDatagram (bridge datagrams).
  UDPForwarder(PhoneClient& client, Options o, BridgeEventFn onEvent);
  ~UDPForwarder();
  UDPForwarder(const UDPForwarder&) = delete;
  UDPForwarder& operator=(const UDPForwarder&) = delete;

  base::Status Listen();
  uint16_t localPort() const { return local_port_; }
  void Step(Millis wait);
  size_t peers() const { return peers_.size(); }
  void CloseAll(const char* why);

  // Largest payload the relay takes from the phone: it reads 4096 bytes of
  // a datagram, less the envelope and the 2-byte channel id.
  static constexpr size_t kMaxUplinkPayload = 4096 - 34 - 2;

 private:
  enum class State { kOpening, kOpen, kFailed };
  struct Peer {
    network::UDPEndpoint addr;
    State state = State::kOpening;
    base::MonoTime openedAt{}, lastActive{};
    std::deque<std::vector<uint8_t>> pending;  // until the channel is open
    uint64_t up = 0, down = 0;
  };
  void ReadLocal();
  void HandleMessages();
  void OnBridgeDatagram(const SessionDatagram& d);
  void SendUp(uint16_t id, Peer& p, std::span<const uint8_t> payload);
  void Drop(uint16_t id, const char* why, bool tellRelay);
  uint16_t NextId();

  PhoneClient& client_;
  Options opts_;
  BridgeEventFn on_event_;
  network::UDPSocket sock_;
  uint16_t local_port_ = 0;
  uint16_t next_id_ = 0;
  std::map<uint16_t, Peer> peers_;
  std::map<std::string, uint16_t> by_addr_;
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> plain_;
};

}  // namespace ombrix::phone
