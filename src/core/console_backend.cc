/*
 * Forwards console calls to the relay or to the platform's login start, adding just two steps of
 * its own: an added device is turned into JSON, and port 0 is refused.
 */
#include "core/console_backend.h"

#include "platform/platform.h"

namespace ombrix::core {

base::OrderedJson RelayConsoleBackend::Snapshot() { return relay_.Snapshot(); }

base::Result<base::OrderedJson> RelayConsoleBackend::AddWOLDevice(const std::string& id,
                                                                  const std::string& name,
                                                                  const std::string& mac,
                                                                  const std::string& ip,
                                                                  const std::string& broadcast) {
  base::Result<profile::WOLDevice> d = relay_.AddWOLDevice(id, name, mac, ip, broadcast);
  // The relay's error goes back unchanged; d may be dereferenced only past this check.
  if (!d.ok()) return d.error();
  return profile::WOLDeviceToJson(*d);
}

base::Status RelayConsoleBackend::AllowFirewallPort(uint16_t port) {
  // Matches FirewallAllowed in the header: any other port succeeds without anything being opened.
  if (port == 0) return base::Err("invalid port");
  return base::OkStatus();
}

std::string RelayConsoleBackend::ExportLogText() { return relay_.ExportLogText(); }

bool RelayConsoleBackend::GetAutoStart() { return platform::GetAutoStart(); }

base::Status RelayConsoleBackend::SetAutoStart(bool enabled) {
  return platform::SetAutoStart(enabled);
}

}  // namespace ombrix::core
