// Reliable control messages delivered by a session's reliable channel:
// console list, wake, console stream open and stop, Wake-on-LAN and the
// service catalog on channel 0; opens, data and closes of LAN service
// bridges on channels 1 and 2 (bridges_tcp.cc, bridges_udp.cc). Every
// request is checked against the home-LAN and port rules; anything that may
// block runs in a task of the relay's run.
//
// Refusal texts added here (beyond the fixed ones of the protocol):
//   open stream, a private address that is not a home-LAN host (outside the
//     LAN interface's subnet, not a discovered or configured console):
//     "目标地址不在家庭局域网内：" + address
//   open stream, a UDP port outside the relay's UDP allow-set (or 0):
//     "不允许转发到该 UDP 端口：" + port
//   open stream after a stop request ended the session's media:
//     "本会话的串流已停止，请重新连接后再打开"
//   wake / Wake-on-LAN while the previous one of the session is running,
//   or sooner than 2 s after it started:
//     "上一个唤醒请求仍在进行，请稍后再试" / "唤醒请求过于频繁，请稍后再试"
#include <array>
#include <cstdio>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "discovery/discovery.h"
#include "discovery/wake.h"
#include "network/interfaces.h"
#include "network/socket.h"
#include "protocol/classify.h"
#include "protocol/seal.h"
#include "protocol/wire.h"
#include "relay/server.h"
#include "relay/session.h"

namespace ombrix::relay {

namespace pr = ombrix::protocol;

namespace {

constexpr const char* kErrWakeNotLAN = "目标地址不在家庭局域网内";
constexpr const char* kErrOpenNotLAN = "不允许转发到非局域网地址：";
constexpr const char* kErrOpenBadIPv4 = "无效 IPv4 目标地址：";
constexpr const char* kErrOpenNotHome = "目标地址不在家庭局域网内：";
constexpr const char* kErrOpenPort = "不允许转发到该 UDP 端口：";
constexpr const char* kErrOpenStopped = "本会话的串流已停止，请重新连接后再打开";
constexpr const char* kErrTCPRefused = "不允许连接的目标地址或端口";
constexpr const char* kErrUDPRefused = "不允许连接的目标地址或 UDP 端口";

// A JSON request body: an object whose keys match without regard to case.
class requestBody {
 public:
  static std::optional<requestBody> Parse(std::span<const uint8_t> body) {
    auto j = base::ParseJson(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!j || !j->is_object()) return std::nullopt;
    return requestBody(std::move(*j));
  }
  // A string field: absent or null gives "", another type fails.
  bool Text(std::string_view key, std::string* out) const {
    const base::Json* v = Find(key);
    out->clear();
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    *out = v->get<std::string>();
    return true;
  }
  // A whole number 0..65535: absent or null gives 0, anything else fails.
  bool Port(std::string_view key, uint16_t* out) const {
    const base::Json* v = Find(key);
    *out = 0;
    if (!v || v->is_null()) return true;
    if (v->is_number_unsigned()) {
      uint64_t n = v->get<uint64_t>();
      if (n > 65535) return false;
      *out = static_cast<uint16_t>(n);
      return true;
    }
    if (v->is_number_integer()) {
      int64_t n = v->get<int64_t>();
      if (n < 0 || n > 65535) return false;
      *out = static_cast<uint16_t>(n);
      return true;
    }
    return false;
  }

 private:
  explicit requestBody(base::Json j) : j_(std::move(j)) {}
  // The last key that matches wins, as with a case-insensitive JSON decoder
  // that fills a field once per matching key.
  const base::Json* Find(std::string_view key) const {
    const base::Json* found = nullptr;
    const std::string want = base::ToLower(key);
    for (auto it = j_.begin(); it != j_.end(); ++it) {
      if (base::ToLower(it.key()) == want) found = &it.value();
    }
    return found;
  }
  base::Json j_;
};

std::vector<uint8_t> JsonBytes(const base::OrderedJson& j) {
  std::string s = base::DumpJson(j);
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> OkError(bool ok, const std::string& error) {
  base::OrderedJson j;
  j["ok"] = ok;
  if (!error.empty()) j["error"] = error;
  return JsonBytes(j);
}

// The IPv4 address of a target text; an IPv4-mapped IPv6 text counts.
std::optional<network::IPAddr> ParseTargetIPv4(const std::string& text) {
  auto a = network::IPAddr::Parse(text);
  if (!a) return std::nullopt;
  network::IPAddr v4 = a->Unmap();
  if (!v4.is_v4()) return std::nullopt;
  return v4;
}

}  // namespace

std::string RelayServer::resolvePrivateTargetIP(const std::string& ip,
                                                const std::string& hostID) const {
  if (hostID.empty()) return ip;
  std::lock_guard<std::mutex> l(mu);
  const std::string known = consoles.addressOf(hostID);
  return known.empty() ? ip : known;
}

bool RelayServer::isHomeLANTargetLocked(const network::IPAddr& ip) const {
  const network::IPAddr v4 = ip.Unmap();
  if (!v4.is_v4()) return false;
  const std::string text = v4.ToString();
  if (v4.IsLoopback()) return allowLoopback || bindLoopbackOnly;
  if (!network::IsPrivateLANIPv4(v4, allowLoopback)) return false;
  if (!lanIPv4.empty() && sameIPv4Subnet(lanIPv4, lanNetmask, text)) return true;
  if (consoles.hasAddress(text)) return true;
  for (const std::string& s : staticConsoleIPs) {
    if (s == text) return true;
  }
  return false;
}

void RelayServer::sendReliableToSession(const std::shared_ptr<sessionState>& s, uint8_t channel,
                                        uint8_t subType, std::span<const uint8_t> body) {
  const base::MonoTime now = clk->Now();
  std::vector<std::vector<uint8_t>> sealed;
  RelaySocketPtr sock;
  network::UDPEndpoint addr;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!sessionLiveLocked(s)) return;
    // Numbered and kept for retransmission even when a send below fails.
    // Nothing comes back when the phone leaves too much unacknowledged (the
    // channel's caps): the message is not sent at all.
    std::vector<std::vector<uint8_t>> frames = s->reliable.Enqueue(channel, subType, body, now);
    sealed.reserve(frames.size());
    for (const std::vector<uint8_t>& f : frames) {
      auto d = s->seal(pr::kTypeReliableData, f);
      if (d.ok()) sealed.push_back(std::move(d.value()));  // else: the retransmission carries it
    }
    sock = s->replySock;
    addr = s->clientAddr;
  }
  if (!sock) return;
  for (const std::vector<uint8_t>& d : sealed) sock->send(d, addr);
}

bool RelayServer::waitSessionReliableWindow(std::stop_token stop,
                                            const std::shared_ptr<sessionState>& s,
                                            const std::function<bool()>& closed, size_t limit) {
  if (!s) return false;
  auto done = [&] { return stop.stop_requested() || (closed && closed()); };
  while (s->reliable.UnackedCount() >= limit) {
    if (done()) return false;
    {
      std::lock_guard<std::mutex> l(mu);
      if (!sessionLiveLocked(s)) return false;
    }
    (void)s->reliable.AckNotify().WaitFor(std::chrono::milliseconds(5), stop);
  }
  return !done();
}

// Each reliable channel has its handler; a message on another channel is
// ignored.
void RelayServer::handleReliableMessage(const std::shared_ptr<sessionState>& s, uint8_t channel,
                                        uint8_t subType, std::span<const uint8_t> body) {
  using handler = void (RelayServer::*)(const std::shared_ptr<sessionState>&, uint8_t, uint8_t,
                                        std::span<const uint8_t>);
  static constexpr std::array<std::pair<uint8_t, handler>, 3> kByChannel = {{
      {pr::kChannelControl, &RelayServer::handleControlMessage},
      {pr::kChannelTCPBridge, &RelayServer::handleBridgeMessage},
      {pr::kChannelUDPBridge, &RelayServer::handleBridgeMessage},
  }};
  for (const auto& [ch, h] : kByChannel) {
    if (ch == channel) return (this->*h)(s, channel, subType, body);
  }
}

void RelayServer::handleControlMessage(const std::shared_ptr<sessionState>& s, uint8_t channel,
                                       uint8_t subType, std::span<const uint8_t> body) {
  switch (subType) {
    case pr::kCtrlConsoleListRequest: {
      base::OrderedJson list = base::OrderedJson::array();
      {
        std::lock_guard<std::mutex> l(mu);
        for (const discovery::ConsoleInfo& c : consoles.list()) list.push_back(discovery::ToJson(c));
      }
      sendReliableToSession(s, channel, pr::kCtrlConsoleList, JsonBytes(list));
      consoleScans.scanForConsoleList(s.get(), [this, w = std::weak_ptr<sessionState>(s), channel](std::span<const uint8_t> l) {
        if (auto live = w.lock()) sendReliableToSession(live, channel, pr::kCtrlConsoleList, l);
      });
      return;
    }
    case pr::kCtrlWakeRequest:
      handleWakeRequest(s, body);
      return;
    case pr::kCtrlOpenStreamRequest:
      handleOpenStream(s, body);
      return;
    case pr::kCtrlStopRequest: {
      {
        std::lock_guard<std::mutex> l(mu);
        if (sessionLiveLocked(s)) s->closeResources();
      }
      sendReliableToSession(s, channel, pr::kCtrlStopAck, {});
      return;
    }
    case pr::kCtrlWOLRequest:
      handleWOLRequest(s, body);
      return;
    case pr::kCtrlServiceCatalogRequest: {
      base::OrderedJson j;
      {
        std::lock_guard<std::mutex> l(mu);
        j = profile::BuildServiceCatalog(cfg, allowedTCPPorts, allowedUDPPorts,
                                         effectiveMaxSessionsLocked(), lowMemMode)
                .ToJson();
      }
      sendReliableToSession(s, channel, pr::kCtrlServiceCatalog, JsonBytes(j));
      return;
    }
    default:
      return;
  }
}

void RelayServer::handleWakeRequest(const std::shared_ptr<sessionState>& s,
                                    std::span<const uint8_t> body) {
  auto req = requestBody::Parse(body);
  std::string ip, hostID, registKey;
  if (!req || !req->Text("ip", &ip) || !req->Text("hostID", &hostID) ||
      !req->Text("registKey", &registKey)) {
    return;
  }
  const std::string addr = resolvePrivateTargetIP(ip, hostID);
  // The same home-LAN rule as the stream open: the LAN subnet, a discovered
  // console or a static console address.
  const auto target = ParseTargetIPv4(addr);
  std::string refusal;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!sessionLiveLocked(s)) return;
    if (!target || !isHomeLANTargetLocked(*target)) refusal = kErrWakeNotLAN;
  }
  if (!refusal.empty()) {
    sendReliableToSession(s, pr::kChannelControl, pr::kCtrlWakeResponse, OkError(false, refusal));
    return;
  }
  {
    std::lock_guard<std::mutex> l(mu);
    if (!sessionLiveLocked(s)) return;
    refusal = s->wake.tryStart(clk->Now());
    if (refusal.empty()) {
      const localBindTarget b =
          resolveLocalBindForTarget(lanIPv4, lanNetmask, lanInterface, addr, bindLoopbackOnly);
      const bool loopbackOnly = bindLoopbackOnly;
      const bool started = spawnRunTaskLocked([this, s, addr, hostID, registKey, b,
                                               loopbackOnly](std::stop_token stop) {
        discovery::Scanner sc = discovery::StandardRelayScanner();
        sc.SourceIP = b.sourceIP;
        sc.Interface = b.iface;
        base::Status st = sc.Wake(addr, registKey, stop);
        {
          std::lock_guard<std::mutex> l2(mu);
          s->wake.inFlight = false;
        }
        sendReliableToSession(s, pr::kChannelControl, pr::kCtrlWakeResponse,
                              OkError(st.ok(), st.ok() ? "" : st.error_text()));
        if (!st.ok()) {
          appendLog("向 " + addr + " 发送唤醒包失败：" + st.error_text());
        } else if (loopbackOnly) {
          appendLog("已向 " + addr + " 发出唤醒包");
        } else {
          consoleScans.handlePostWake(addr, hostID);
        }
      });
      if (!started) s->wake.inFlight = false;
    }
  }
  if (!refusal.empty()) {
    sendReliableToSession(s, pr::kChannelControl, pr::kCtrlWakeResponse, OkError(false, refusal));
  }
}

void RelayServer::handleWOLRequest(const std::shared_ptr<sessionState>& s,
                                   std::span<const uint8_t> body) {
  auto req = requestBody::Parse(body);
  std::string deviceId, mac, ip, broadcast;
  if (!req || !req->Text("deviceId", &deviceId) || !req->Text("mac", &mac) ||
      !req->Text("ip", &ip) || !req->Text("broadcastIP", &broadcast)) {
    return;
  }
  std::string device(base::Trim(deviceId));
  if (device.empty()) device = std::string(base::Trim(mac));
  std::string refusal;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!sessionLiveLocked(s)) return;
    // Private addresses the phone names follow the home-LAN rule of the
    // stream open (a directed broadcast of the LAN subnet lies in it; the
    // limited broadcast 255.255.255.255 never leaves the LAN); anything else
    // gets the Wake-on-LAN send's own refusal. The stored devices' own
    // addresses were set on the console and are checked there.
    const std::string unicast(base::Trim(ip));
    const std::string bcast(base::Trim(broadcast));
    auto homeLAN = [this](const std::string& text) {
      if (!network::IsPrivateLANIPv4(text, allowLoopback)) return true;  // refused by SendWOL
      const auto t = ParseTargetIPv4(text);
      return t && isHomeLANTargetLocked(*t);
    };
    auto limited = [](const std::string& text) {
      const auto t = ParseTargetIPv4(text);
      return t && t->ToString() == "255.255.255.255";
    };
    if (!unicast.empty() && !homeLAN(unicast)) {
      refusal = kErrOpenNotHome + unicast;
    } else if (!bcast.empty() && !limited(bcast) && !homeLAN(bcast)) {
      refusal = kErrOpenNotHome + bcast;
    }
    if (refusal.empty()) refusal = s->wol.tryStart(clk->Now());
    if (refusal.empty()) {
      // The phone's request follows the same lookup, checks and log lines
      // as the console's Wake-on-LAN send.
      const bool started = spawnRunTaskLocked([this, s, device, ip, broadcast](std::stop_token stop) {
        base::Status st = SendWOL(device, ip, broadcast, stop);
        {
          std::lock_guard<std::mutex> l2(mu);
          s->wol.inFlight = false;
        }
        sendReliableToSession(s, pr::kChannelControl, pr::kCtrlWOLResponse,
                              OkError(st.ok(), st.ok() ? "" : st.error_text()));
      });
      if (!started) s->wol.inFlight = false;
    }
  }
  if (!refusal.empty()) {
    sendReliableToSession(s, pr::kChannelControl, pr::kCtrlWOLResponse, OkError(false, refusal));
  }
}

// Channels 1 (TCP) and 2 (UDP): the open is checked here, with the same
// home-LAN rule as a console stream (a private address alone would let a
// phone reach any network the relay's machine routes to: VPNs, container
// networks) and the protocol's allow-set; the bridge code does the rest.
void RelayServer::handleBridgeMessage(const std::shared_ptr<sessionState>& s, uint8_t channel,
                                      uint8_t subType, std::span<const uint8_t> body) {
  const bool tcp = channel == pr::kChannelTCPBridge;
  if (subType == (tcp ? pr::kTCPOpen : pr::kUDPOpen)) {
    auto open = pr::DecodeBridgeOpen(body);
    if (!open) return;
    const uint8_t resultSub = tcp ? pr::kTCPOpenResult : pr::kUDPOpenResult;
    auto target = ParseTargetIPv4(open->address);
    // A UDP target that is no IPv4 address is told as such (the user sees
    // what is wrong); a TCP one gets the general refusal.
    if (!target && !tcp) {
      sendReliableToSession(s, channel, resultSub,
                            pr::EncodeBridgeOpenResult({open->id, false, kErrOpenBadIPv4 + open->address}));
      return;
    }
    std::string refusal;
    {
      std::lock_guard<std::mutex> l(mu);
      if (!sessionLiveLocked(s)) return;
      const profile::PortSet& allowed = tcp ? allowedTCPPorts : allowedUDPPorts;
      if (!target || !isHomeLANTargetLocked(*target) || open->port == 0 || allowed.count(open->port) == 0) {
        refusal = tcp ? kErrTCPRefused : kErrUDPRefused;
      } else if (!tcp && s->downlink.Closed()) {
        // A UDP bridge sends through the session's downlink path, which a
        // stop request ended for good.
        refusal = kErrOpenStopped;
      }
    }
    if (!refusal.empty()) {
      sendReliableToSession(s, channel, resultSub, pr::EncodeBridgeOpenResult({open->id, false, refusal}));
    } else if (tcp) {
      openTCPBridge(s, open->id, target->ToString(), open->port);
    } else {
      openUDPBridge(s, open->id, network::UDPEndpoint(*target, open->port));
    }
    return;
  }
  if (tcp && subType == pr::kTCPData) {
    if (auto d = pr::DecodeBridgeData(body)) writeTCPBridge(s, d->id, d->data);
    return;
  }
  if (subType == (tcp ? pr::kTCPClose : pr::kUDPClose)) {
    auto id = pr::DecodeBridgeClose(body);
    if (!id) return;
    if (tcp) {
      closeTCPBridgeByPhone(s, *id);
    } else {
      closeUDPBridgeByPhone(s, *id);
    }
  }
}

void RelayServer::handleOpenStream(const std::shared_ptr<sessionState>& s,
                                   std::span<const uint8_t> body) {
  auto req = requestBody::Parse(body);
  std::string targetIP, hostID, mode;
  uint16_t port = 0;
  if (!req || !req->Text("targetIP", &targetIP) || !req->Text("hostID", &hostID) ||
      !req->Port("udpPort", &port) || !req->Text("mode", &mode)) {
    return;
  }
  auto answer = [&](bool ok, const std::string& resolved, const std::string& error) {
    base::OrderedJson j;
    j["ok"] = ok;
    if (!resolved.empty()) j["resolvedIP"] = resolved;
    if (!error.empty()) j["error"] = error;
    sendReliableToSession(s, pr::kChannelControl, pr::kCtrlOpenStreamResponse, JsonBytes(j));
  };

  const std::string addr = resolvePrivateTargetIP(targetIP, hostID);
  bool loopbackAllowed;
  {
    std::lock_guard<std::mutex> l(mu);
    loopbackAllowed = allowLoopback;
  }
  if (!network::IsPrivateLANIPv4(addr, loopbackAllowed)) {
    answer(false, "", kErrOpenNotLAN + addr);
    return;
  }
  auto target = ParseTargetIPv4(addr);
  if (!target) {
    answer(false, "", kErrOpenBadIPv4 + addr);
    return;
  }

  std::string error;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!sessionLiveLocked(s)) return;
    // The stream forwards the phone's datagrams to the target: only a
    // home-LAN console address and an allowed UDP port, so it cannot be
    // used as a UDP proxy to any private host and port.
    if (s->downlink.Closed()) {
      error = kErrOpenStopped;
    } else if (!isHomeLANTargetLocked(*target)) {
      error = kErrOpenNotHome + addr;
    } else if (port == 0 || allowedUDPPorts.count(port) == 0) {
      error = kErrOpenPort + std::to_string(port);
    } else {
      auto opened = openConsoleStreamLocked(s, network::UDPEndpoint(*target, port),
                                            pr::ParseStreamClassifierMode(mode));
      if (!opened.ok()) {
        error = opened.error_text();
      } else if (!*opened) {
        return;  // the run is ending
      }
    }
  }
  if (!error.empty()) {
    answer(false, "", error);
    return;
  }
  answer(true, addr, "");
  appendLog("打开 PS5 UDP 转发：" + addr + ":" + std::to_string(port));
}

}  // namespace ombrix::relay
