// What the console server needs from the relay side: one state record and
// the actions of the API. The service core provides it over the relay
// server; tests provide a fake. Every member may be called from any
// thread and concurrently; the blocking ones (start, stop, refresh, Wake-on-
// LAN) are called from the server's worker threads, never its I/O thread.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace ombrix::webui {

class ConsoleBackend {
 public:
  virtual ~ConsoleBackend() = default;

  // The relay's status record as one JSON object, keys in their designed
  // order, lists as arrays (never null). The server reads "isRunning",
  // "platform", "boundPort", "lanIPv4", "pairingURL" and "qrPairingURL";
  // everything else is passed through to the page.
  virtual base::OrderedJson Snapshot() = 0;

  virtual bool IsRunning() = 0;
  // Starts the relay on its configured port.
  virtual base::Status Start() = 0;
  virtual void Stop() = 0;
  // Whether the relay runs at the next launch.
  virtual void SetRelayEnabledPref(bool enabled) = 0;
  // Endpoint refresh and console scan; blocking; stop ends it early.
  virtual void RefreshNetworkAndHosts(std::stop_token stop) = 0;

  virtual base::Status UpdateConfig(const std::string& name, uint16_t port,
                                    const std::string& customHost,
                                    const std::string& signalURL) = 0;
  virtual base::Status UpdateServiceConfig(const std::vector<std::string>& presets,
                                           const std::vector<uint16_t>& extraTCP, int maximum,
                                           const std::vector<uint16_t>& extraUDP) = 0;
  // The stored device as its JSON record.
  virtual base::Result<base::OrderedJson> AddWOLDevice(const std::string& id,
                                                       const std::string& name,
                                                       const std::string& mac,
                                                       const std::string& ip,
                                                       const std::string& broadcast) = 0;
  virtual base::Status RemoveWOLDevice(const std::string& idOrMAC) = 0;
  virtual base::Status SendWOL(const std::string& target, const std::string& ip,
                               const std::string& broadcast) = 0;
  virtual base::Status RegenerateSecret() = 0;
  // The exported report, already redacted.
  virtual std::string ExportLogText() = 0;

  virtual bool GetAutoStart() = 0;
  virtual base::Status SetAutoStart(bool enabled) = 0;
  // Whether a host firewall lets the UDP port in (asked at most every 10 s
  // per port by the server's cache).
  virtual bool FirewallAllowed(uint16_t port) = 0;
  virtual base::Status AllowFirewallPort(uint16_t port) = 0;
};

}  // namespace ombrix::webui
