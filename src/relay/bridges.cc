// A session's LAN service bridges by id: the table of its TCP and UDP
// bridges (their caps and replacement rule) and closing them all with the
// session. The bridges themselves are in bridges_tcp.cc and bridges_udp.cc.
#include "relay/bridges.h"

namespace ombrix::relay {

// ---------------------------------------------------------------------------
// BridgeTable

std::shared_ptr<TCPBridge> BridgeTable::tcp(uint16_t id) const {
  auto it = tcp_.find(id);
  return it == tcp_.end() ? nullptr : it->second;
}

std::shared_ptr<UDPBridge> BridgeTable::udp(uint16_t id) const {
  auto it = udp_.find(id);
  return it == udp_.end() ? nullptr : it->second;
}

bool BridgeTable::tcpHasRoom(uint16_t id) const {
  return tcp_.count(id) != 0 || tcp_.size() < kMaxTCPBridgesPerSession;
}

bool BridgeTable::udpHasRoom(uint16_t id) const {
  return udp_.count(id) != 0 || udp_.size() < kMaxUDPBridgesPerSession;
}

void BridgeTable::putTCP(std::shared_ptr<TCPBridge> b) {
  auto& slot = tcp_[b->streamID()];
  if (slot) slot->closeWithPeerFlag(true);
  slot = std::move(b);
}

void BridgeTable::putUDP(std::shared_ptr<UDPBridge> b) {
  auto& slot = udp_[b->channelID()];
  if (slot) slot->close();
  slot = std::move(b);
}

bool BridgeTable::removeTCP(const std::shared_ptr<TCPBridge>& b) {
  auto it = tcp_.find(b->streamID());
  if (it == tcp_.end() || it->second != b) return false;
  tcp_.erase(it);
  return true;
}

bool BridgeTable::removeUDP(const std::shared_ptr<UDPBridge>& b) {
  auto it = udp_.find(b->channelID());
  if (it == udp_.end() || it->second != b) return false;
  udp_.erase(it);
  return true;
}

void BridgeTable::closeAll() {
  auto tcp = std::move(tcp_);
  tcp_.clear();
  for (auto& [id, b] : tcp) b->closeWithPeerFlag(true);
  auto udp = std::move(udp_);
  udp_.clear();
  for (auto& [id, b] : udp) b->close();
}

}  // namespace ombrix::relay
