// The console's view of the relay: ConsoleBackend over the RelayServer's
// public operations (its state record, log report and actions) and the
// platform's login auto-start.
#pragma once

#include <string>
#include <vector>

#include "relay/server.h"
#include "webui/backend.h"

namespace ombrix::core {

class RelayConsoleBackend : public webui::ConsoleBackend {
 public:
  explicit RelayConsoleBackend(relay::RelayServer& relay) : relay_(relay) {}

  base::OrderedJson Snapshot() override;
  bool IsRunning() override { return relay_.IsRunning(); }
  base::Status Start() override { return relay_.Start(0); }
  void Stop() override { relay_.Stop(); }
  void SetRelayEnabledPref(bool enabled) override { relay_.SetRelayEnabledPref(enabled); }
  void RefreshNetworkAndHosts(std::stop_token stop) override { relay_.RefreshNetworkAndConsoles(stop); }
  base::Status UpdateConfig(const std::string& name, uint16_t port, const std::string& customHost,
                            const std::string& signalURL) override {
    return relay_.UpdateConfig(name, port, customHost, signalURL);
  }
  base::Status UpdateServiceConfig(const std::vector<std::string>& presets,
                                   const std::vector<uint16_t>& extraTCP, int maximum,
                                   const std::vector<uint16_t>& extraUDP) override {
    return relay_.UpdateServiceConfig(presets, extraTCP, maximum, extraUDP);
  }
  base::Result<base::OrderedJson> AddWOLDevice(const std::string& id, const std::string& name,
                                               const std::string& mac, const std::string& ip,
                                               const std::string& broadcast) override;
  base::Status RemoveWOLDevice(const std::string& idOrMAC) override {
    return relay_.RemoveWOLDevice(idOrMAC);
  }
  base::Status SendWOL(const std::string& target, const std::string& ip,
                       const std::string& broadcast) override {
    return relay_.SendWOL(target, ip, broadcast);
  }
  base::Status RegenerateSecret() override { return relay_.RegenerateSecret(); }
  std::string ExportLogText() override;
  // The platform's login start (Linux: systemd user unit or XDG autostart
  // entry) with the running core's options.
  bool GetAutoStart() override;
  base::Status SetAutoStart(bool enabled) override;
  // No host firewall is queried or changed on Linux: every non-zero port
  // counts as allowed.
  bool FirewallAllowed(uint16_t port) override { return port != 0; }
  base::Status AllowFirewallPort(uint16_t port) override;

 private:
  relay::RelayServer& relay_;
};

}  // namespace ombrix::core
