// Reliable control messages delivered by a session's reliable channel. The
// inbound path acknowledges every frame; the answers to the messages
// themselves (console list, stream opening, wake, Wake-on-LAN, catalog,
// bridges) are added here.
#include "relay/server.h"

namespace ombrix::relay {

void RelayServer::handleReliableMessage(uint64_t sessionId, uint8_t channel, uint8_t subType,
                                        std::span<const uint8_t> body) {
  (void)sessionId;
  (void)channel;
  (void)subType;
  (void)body;
}

}  // namespace ombrix::relay
