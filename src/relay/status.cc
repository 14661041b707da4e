// The status record a phone gets with every pong and hello-ack (and the
// rendezvous in its knock replies): the relay's name, port and addresses,
// the known consoles, its version, the capabilities it offers and the
// health digest.
#include "discovery/console_info.h"
#include "protocol/status.h"
#include "protocol/wire.h"
#include "relay/server.h"

namespace ombrix::relay {

protocol::Status RelayServer::statusLocked() const {
  protocol::Status st;
  st.name = cfg.Name;
  st.port = boundPort;
  st.lanIPv4 = lanIPv4;
  st.globalIPv6s = globalIPv6s;
  st.externalIPv4 = externalIPv4;
  for (const discovery::ConsoleInfo& c : consoles.list()) st.hosts.push_back(discovery::ToJson(c));
  st.relayVersion = appVersion;
  st.capabilities = offeredCapabilities();
  st.health = healthDigestLocked();
  return st;
}

protocol::Status RelayServer::currentStatus() const {
  std::lock_guard<std::mutex> l(mu);
  return statusLocked();
}

uint16_t RelayServer::offeredCapabilities() const {
  return protocol::OfferedCapabilities(lowMemMode);
}

}  // namespace ombrix::relay
