// The relay's configuration operations: every change of the stored settings
// (name, port, custom host, signal setting, relay preference, services,
// Wake-on-LAN devices, pairing secret) and the Wake-on-LAN send.
//
// Each change is built on a copy of the configuration while mu is held,
// saved with the next generation number, and made live only after the save
// succeeded, so the in-memory state never runs ahead of config.json: a
// failed save returns the file system's error with the old values still
// live and on disk. Logging, notification, Start and signaling restarts
// happen after mu is released.
//
// Saves run under mu, which orders them among these operations; the store's
// SaveGeneration skips an older generation written later (the port save of
// Start, which runs outside mu). cfgSaveMu is not taken here: Start takes it
// before mu, so taking it under mu could deadlock against a concurrent start.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/random.h"
#include "base/strings.h"
#include "discovery/wake.h"
#include "network/addr.h"
#include "network/interfaces.h"
#include "profile/config.h"
#include "profile/service_presets.h"
#include "profile/settings_check.h"
#include "profile/signal_url.h"
#include "signaling/http_transport.h"
#include "protocol/crypto.h"
#include "relay/server.h"

namespace ombrix::relay {
namespace {

constexpr const char* kErrDeviceIP = "WOL 设备 IP 必须是家庭局域网私网地址";
constexpr const char* kErrDeviceBroadcast = "WOL 广播地址必须是局域网地址或 255.255.255.255";
constexpr const char* kErrSendIP = "WOL 目标 IP 必须为家庭局域网私网地址";
constexpr const char* kErrSendBroadcast = "WOL 广播地址必须为局域网地址或 255.255.255.255";
constexpr const char* kStatusLoopback = "未启用（回环测试）";
constexpr const char* kStatusOff = "已关闭（仅直连）";

// A Wake-on-LAN unicast target: empty stays empty; otherwise strict IPv4
// that is a private LAN address (loopback when allowed), in dotted form.
std::optional<std::string> checkedTargetIP(const std::string& text, bool allowLoopback) {
  // The two empty results differ: an optional holding "" means no address was given, while nullopt
  // means the address was refused.
  if (text.empty()) return std::string();
  auto b = network::ParseIPv4(text);
  if (!b) return std::nullopt;
  // The text is rebuilt from the parsed bytes, so the private-address check and the stored value
  // both use the same dotted form.
  std::string canon = network::FormatIPv4(*b);
  if (!network::IsPrivateLANIPv4(canon, allowLoopback)) return std::nullopt;
  return canon;
}

// A Wake-on-LAN broadcast: empty, the limited broadcast, or a private LAN
// IPv4 address, each parsed strictly.
std::optional<std::string> checkedBroadcast(const std::string& text, bool allowLoopback) {
  if (text.empty()) return std::string();
  auto b = network::ParseIPv4(text);
  if (!b) return std::nullopt;
  if (network::IPv4ToU32(*b) == 0xFFFFFFFFu) return network::FormatIPv4(*b);
  return checkedTargetIP(text, allowLoopback);
}

// Only letter case is ignored. Separators count, so callers compare against the canonical form
// that FormatMAC produced when the device was stored.
bool sameMAC(const std::string& a, const std::string& b) {
  return base::ToLower(a) == base::ToLower(b);
}

}  // namespace

// The caller gets a copy made under mu, so it can read it without a lock, and later changes do not
// show in it.
profile::Config RelayServer::Config() const {
  std::lock_guard<std::mutex> l(mu);
  return cfg;
}

// There are three good or bad ends: without a store the change lives in memory only and counts as
// saved; a store error is passed on; a skipped older generation is still a success but does not
// move lastSavedCfgGen. The callers here hold mu, which also guards that counter.
base::Status RelayServer::saveConfigSnapshot(uint64_t generation, const profile::Config& c) {
  if (!store) return base::OkStatus();
  auto saved = store->SaveGeneration(generation, c);
  if (!saved.ok()) return saved.error();
  if (*saved) lastSavedCfgGen = std::max(lastSavedCfgGen, generation);
  return base::OkStatus();
}

// The caller holds mu and must already have assigned cfg, since the lists are worked out from it.
// A list that was set explicitly is left alone, TCP and UDP each on its own.
void RelayServer::recomputeAllowedPortsLocked() {
  profile::AllowedPorts ap =
      profile::ResolveAllowedPorts(cfg.ServicePresets, cfg.ExtraTCPPorts, cfg.ExtraUDPPorts);
  if (!explicitTCPPorts) allowedTCPPorts = std::move(ap.tcp);
  if (!explicitUDPPorts) allowedUDPPorts = std::move(ap.udp);
}

// An empty name or port 0 keeps the current value, but an empty custom host or signal text is
// stored as given and so clears the old one. All checks come before the lock and the save, so a
// refused value leaves no trace.
base::Status RelayServer::UpdateConfig(const std::string& nameIn, uint16_t port,
                                       const std::string& customHostIn,
                                       const std::string& signalURLIn) {
  const std::string name(base::Trim(nameIn));
  const std::string customHost(base::Trim(customHostIn));
  const std::string signalText(base::Trim(signalURLIn));
  // The name reaches every log line and the pairing link, the custom host
  // becomes an endpoint of every pairing link: a refused value changes
  // nothing and says why.
  if (base::Status st = profile::CheckDisplayName(name); !st.ok()) return st;
  if (base::Status st = profile::CheckCustomHost(customHost); !st.ok()) return st;
  auto norm = profile::NormalizeSignalURL(signalText);
  if (!norm.ok()) return norm.error();
  // The new transport is built before the lock is taken (it sends nothing).
  std::shared_ptr<signaling::Transport> newTransport;
  // A transport is built only when it could be used: not with signaling off, a custom override or
  // loopback-only binding. If building it fails, the call ends before anything is saved.
  if (!norm->off && !customSignalOverride && !bindLoopbackOnly) {
    auto t = signaling::NewTransport(norm->joined);
    if (!t.ok()) return t.error();
    newTransport = std::shared_ptr<signaling::Transport>(std::move(t.value()));
  }
  bool signalChanged = false;

  bool running, portChanged;
  uint16_t newPort;
  {
    std::lock_guard<std::mutex> l(mu);
    profile::Config next = cfg;
    if (!name.empty()) next.Name = name;
    if (port != 0) next.Port = port;
    next.CustomHost = customHost;
    next.SignalURL = signalText;
    // Saving while the relay runs also records it as enabled.
    if (isRunning) next.RelayEnabled = true;
    // The number is used up even when the save fails, so the next attempt gets a higher one and is
    // not taken for an older write.
    const uint64_t gen = ++cfgGen;
    base::Status saved = saveConfigSnapshot(gen, next);
    if (!saved.ok()) return saved;

    // The comparison needs the old cfg, so it has to come before the move below.
    portChanged = next.Port != cfg.Port;
    newPort = next.Port;
    cfg = std::move(next);

    // With a custom override the transport, its address and the status text stay as they are,
    // whatever signal text was saved.
    if (!customSignalOverride) {
      if (bindLoopbackOnly) {
        signalTransport.reset();
        effectiveSignalURL.clear();
        signalStatusFallback = kStatusLoopback;
      } else if (norm->off) {
        // Turning signaling off counts as a change only if a transport existed, so saving "off"
        // twice does not cause a second restart.
        signalChanged = signalTransport != nullptr;
        signalTransport.reset();
        effectiveSignalURL.clear();
        signalStatusFallback = kStatusOff;
      } else {
        // With the same address and a live transport, the old transport stays and the one built
        // above is dropped. Saving only a new name therefore does not disturb signaling.
        signalChanged = effectiveSignalURL != norm->joined || !signalTransport;
        if (signalChanged) signalTransport = newTransport;
        effectiveSignalURL = norm->joined;
        signalStatusFallback.clear();
      }
      // What was published belongs to the previous signaling setup, so it is forgotten under the
      // same lock that switches the transport.
      if (signalChanged) rdv->forgetPublishStateLocked();
    }
    rebuildProfileLocked();
    running = isRunning;
  }

  appendLog("已保存配置：名称「" + name + "」，端口 " + std::to_string(newPort));
  // The settings are already saved and live here, so an error returned from this line comes from
  // Start and does not mean that the save failed. The separate signaling restart below is skipped
  // on this path.
  if (running && portChanged) return Start(newPort);
  if (running && signalChanged && rdv->startOrRestartSignaling())
    rdv->maybePublishHostAdAsync(true);
  notifyChange(true);
  return base::OkStatus();
}

// The caller gets no status: if the save fails, the old preference simply stays live. Neither a
// log line nor a notification follows.
void RelayServer::SetRelayEnabledPref(bool enabled) {
  std::lock_guard<std::mutex> l(mu);
  profile::Config next = cfg;
  next.RelayEnabled = enabled;
  const uint64_t gen = ++cfgGen;
  if (saveConfigSnapshot(gen, next).ok()) cfg = std::move(next);
}

base::Status RelayServer::UpdateServiceConfig(const std::vector<std::string>& presets,
                                              const std::vector<uint16_t>& extraTCP, int maximum,
                                              const std::vector<uint16_t>& extraUDP) {
  size_t tcpCount, udpCount;
  int effectiveMax;
  {
    std::lock_guard<std::mutex> l(mu);
    profile::Config next = cfg;
    next.ServicePresets = profile::NormalizeServicePresets(presets);
    next.ExtraTCPPorts = profile::NormalizePortList(extraTCP);
    next.ExtraUDPPorts = profile::NormalizePortList(extraUDP);
    // A maximum below 1 means "leave it". With 0, a stored 4 stays 4, while a stored 0 is replaced
    // by the limit now in effect. Values above kMaxSessionLimit are cut down to it.
    const int clamped = std::min(maximum, kMaxSessionLimit);
    if (maximum >= 1) {
      next.MaxConcurrentSessions = clamped;
    } else if (next.MaxConcurrentSessions < 1) {
      next.MaxConcurrentSessions = effectiveMaxSessionsLocked();
    }
    const uint64_t gen = ++cfgGen;
    base::Status saved = saveConfigSnapshot(gen, next);
    if (!saved.ok()) return saved;
    cfg = std::move(next);
    // The live limit follows only a maximum that was really given, and only after the save
    // succeeded.
    if (maximum >= 1) maxConcurrentSessions = clamped;
    // This reads cfg, so it must follow the assignment above. The counts for the log line are then
    // taken while mu is still held.
    recomputeAllowedPortsLocked();
    tcpCount = allowedTCPPorts.size();
    udpCount = allowedUDPPorts.size();
    effectiveMax = effectiveMaxSessionsLocked();
  }
  appendLog("已更新通用直连白名单（TCP " + std::to_string(tcpCount) + " 个 / UDP " +
            std::to_string(udpCount) + " 个端口，最大并发 " + std::to_string(effectiveMax) +
            " 台）");
  notifyChange(true);
  return base::OkStatus();
}

base::Result<profile::WOLDevice> RelayServer::AddWOLDevice(const std::string& idIn,
                                                           const std::string& nameIn,
                                                           const std::string& macIn,
                                                           const std::string& ipIn,
                                                           const std::string& broadcastIn) {
  auto mac = discovery::ParseMAC(macIn);
  if (!mac.ok()) return mac.error();
  const std::string canonical = discovery::FormatMAC(*mac);
  std::string name(base::Trim(nameIn));
  // The default name uses the last five characters of the canonical MAC, so one ending in EE:FF
  // gives "设备 EE:FF".
  if (name.empty()) name = "设备 " + canonical.substr(canonical.size() - 5);
  bool loopbackAllowed;
  {
    // The lock is held just long enough to read the flag, so the address checks run without it. It
    // is taken again for the change itself.
    std::lock_guard<std::mutex> l(mu);
    loopbackAllowed = allowLoopback;
  }
  auto ip = checkedTargetIP(std::string(base::Trim(ipIn)), loopbackAllowed);
  if (!ip) return base::Err(kErrDeviceIP);
  auto broadcast = checkedBroadcast(std::string(base::Trim(broadcastIn)), loopbackAllowed);
  if (!broadcast) return base::Err(kErrDeviceBroadcast);

  profile::WOLDevice rec;
  {
    std::lock_guard<std::mutex> l(mu);
    profile::Config next = cfg;
    std::string id(base::Trim(idIn));
    // An entry matches by id or by MAC, so adding a known MAC again updates its entry and does not
    // create a second one.
    auto found = std::find_if(next.WOLDevices.begin(), next.WOLDevices.end(),
                              [&](const profile::WOLDevice& d) {
                                return (!id.empty() && d.ID == id) || sameMAC(d.MAC, canonical);
                              });
    // A match found without a given id keeps its stored id, so references to that device stay
    // valid. A new UUID is made only when there is neither a given id nor a match.
    if (found != next.WOLDevices.end() && id.empty()) id = found->ID;
    if (id.empty()) id = base::NewUUIDv4();
    // The whole record is replaced, so an IP or broadcast left empty clears the stored one.
    rec = profile::WOLDevice{id, name, canonical, *ip, *broadcast};
    if (found != next.WOLDevices.end()) {
      *found = rec;
    } else {
      next.WOLDevices.push_back(rec);
    }
    const uint64_t gen = ++cfgGen;
    base::Status saved = saveConfigSnapshot(gen, next);
    if (!saved.ok()) return saved.error();
    cfg = std::move(next);
  }
  appendLog("已保存远程唤醒设备：" + rec.Name + " (" + rec.MAC + ")");
  notifyChange(true);
  return rec;
}

base::Status RelayServer::RemoveWOLDevice(const std::string& idOrMAC) {
  const std::string key(base::Trim(idOrMAC));
  if (key.empty()) return base::Err("缺少设备 ID");
  {
    std::lock_guard<std::mutex> l(mu);
    profile::Config next = cfg;
    std::erase_if(next.WOLDevices, [&](const profile::WOLDevice& d) {
      return d.ID == key || sameMAC(d.MAC, key);
    });
    // An unchanged size means nothing matched. This returns before a generation number is taken,
    // so nothing is written.
    if (next.WOLDevices.size() == cfg.WOLDevices.size()) return base::Err("未找到指定的 WOL 设备");
    const uint64_t gen = ++cfgGen;
    base::Status saved = saveConfigSnapshot(gen, next);
    if (!saved.ok()) return saved;
    cfg = std::move(next);
  }
  appendLog("已删除远程唤醒设备");
  notifyChange(true);
  return base::OkStatus();
}

// The key may be a stored device's id, its MAC, or the MAC of a device that was never saved.
// Stored values only fill in what the caller left empty.
base::Status RelayServer::SendWOL(const std::string& idOrMAC, const std::string& ipIn,
                                  const std::string& broadcastIn, std::stop_token stop) {
  const std::string key(base::Trim(idOrMAC));
  std::string ipText(base::Trim(ipIn)), broadcastText(base::Trim(broadcastIn));
  // If no device matches, the key itself is parsed as the MAC, and a key that is neither ends with
  // ParseMAC's error.
  std::string macText = key;
  std::string localIP, iface;
  bool loopbackAllowed;
  {
    std::lock_guard<std::mutex> l(mu);
    for (const profile::WOLDevice& d : cfg.WOLDevices) {
      if (d.ID == key || sameMAC(d.MAC, key)) {
        macText = d.MAC;
        // An address given by the caller wins over the stored one, for the IP and the broadcast
        // separately.
        if (ipText.empty()) ipText = d.IP;
        if (broadcastText.empty()) broadcastText = d.BroadcastIP;
        break;
      }
    }
    loopbackAllowed = allowLoopback;
    localIP = bindLoopbackOnly ? "127.0.0.1" : lanIPv4;
    iface = bindLoopbackOnly ? "" : lanInterface;
  }
  auto mac = discovery::ParseMAC(macText);
  if (!mac.ok()) return mac.error();
  // Addresses from a stored device pass the same checks as typed ones, under the loopback setting
  // in force now.
  auto ip = checkedTargetIP(ipText, loopbackAllowed);
  if (!ip) return base::Err(kErrSendIP);
  auto broadcast = checkedBroadcast(broadcastText, loopbackAllowed);
  if (!broadcast) return base::Err(kErrSendBroadcast);

  const std::string canonical = discovery::FormatMAC(*mac);
  // A hook, when set, replaces the real send and receives the same checked values except the stop
  // token. Its status is logged and returned in the same way.
  base::Status st = wolSendHook
                        ? wolSendHook(canonical, *ip, *broadcast, localIP, iface)
                        : discovery::SendWOL(canonical, *ip, *broadcast, localIP, iface, stop);
  if (!st.ok()) {
    appendLog("发送 Wake-on-LAN 失败 (" + canonical + ")：" + st.error_text());
    return st;
  }
  appendLog("已发送 Wake-on-LAN 魔术包 → " + canonical);
  return base::OkStatus();
}

base::Status RelayServer::RegenerateSecret() {
  bool running;
  uint16_t port;
  {
    std::lock_guard<std::mutex> l(mu);
    const uint64_t gen = ++cfgGen;
    if (!store) return base::Err("没有配置存储，无法重新生成配对密钥");
    // The store makes and saves the new secret itself, so this path does not use
    // saveConfigSnapshot and updates lastSavedCfgGen on its own below.
    auto regen = store->RegenerateSecret(cfg, gen);
    if (!regen.ok()) return regen.error();
    // The cipher is built before any live field is assigned, so cfg, secret and pskAEAD change
    // together under mu.
    auto aead = protocol::AEAD::New(regen->secret);
    if (!aead.ok()) return base::Err("chacha20poly1305: bad key length");
    lastSavedCfgGen = std::max(lastSavedCfgGen, gen);
    cfg = std::move(regen->config);
    secret = regen->secret;
    // A new object is put in place and the old one is not altered, so code still holding the old
    // pointer can finish with the old key.
    pskAEAD = std::make_shared<const protocol::AEAD>(std::move(aead.value()));
    rebuildProfileLocked();
    running = isRunning;
    // The restart uses the port actually bound, which is read under mu together with the running
    // flag.
    port = boundPort;
  }
  appendLog("已重新生成配对密钥，请使用 iPhone 重新扫码配对");
  if (running) return Start(port);
  notifyChange(true);
  return base::OkStatus();
}

}  // namespace ombrix::relay
