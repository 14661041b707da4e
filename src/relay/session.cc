#include "relay/session.h"

namespace ombrix::relay {

void downlinkSignal::wake() {
  {
    std::lock_guard<std::mutex> l(m);
    pending = true;
  }
  cv.notify_all();
}

void downlinkSignal::stop() {
  {
    std::lock_guard<std::mutex> l(m);
    closedFlag = true;
  }
  cv.notify_all();
}

bool downlinkSignal::stopped() const {
  std::lock_guard<std::mutex> l(m);
  return closedFlag;
}

bool downlinkSignal::wait(std::stop_token runStop,
                          std::optional<base::MonoTime::duration> timeout) {
  std::unique_lock<std::mutex> l(m);
  auto ready = [&] { return pending || closedFlag; };
  if (timeout) {
    cv.wait_for(l, runStop, *timeout, ready);
  } else {
    cv.wait(l, runStop, ready);
  }
  if (pending && !closedFlag) {
    pending = false;
    return true;
  }
  return false;
}

bool nackHistory::allow(uint16_t seq, base::MonoTime now) {
  entry& e = slots[seq % slots.size()];
  if (e.set && e.seq == seq && now - e.at < kNackRepeatInterval && now >= e.at) return false;
  e.set = true;
  e.seq = seq;
  e.at = now;
  return true;
}

sessionState::sessionState() = default;

void sessionState::closeResources() {
  {
    std::lock_guard<std::mutex> l(dlMu);
    dlClosed = true;
  }
  downlink.stop();
  if (ps5Cancel) {
    auto cancel = std::move(ps5Cancel);
    ps5Cancel = nullptr;
    cancel();
  }
  if (ps5Sock) {
    (void)ps5Sock->closeOnce();
    ps5Sock.reset();
  }
  ps5Target.reset();
  auto tcp = std::move(tcpBridges);
  tcpBridges.clear();
  for (auto& [id, b] : tcp) {
    if (b) b->closeWithPeerFlag(true);
  }
  auto udp = std::move(udpBridges);
  udpBridges.clear();
  for (auto& [id, b] : udp) {
    if (b) b->close();
  }
}

}  // namespace ombrix::relay
