// The relay's timer task: every 15 ms due reliable retransmissions and the
// end of silent or dead sessions, every second the throughput figure.
#include <cstdio>

#include "protocol/seal.h"
#include "protocol/wire.h"
#include "relay/server.h"
#include "relay/session.h"

namespace ombrix::relay {

void RelayServer::tickerLoop(std::stop_token stop) {
  constexpr base::Duration kRetransmitTick = std::chrono::milliseconds(15);
  constexpr base::Duration kThroughputTick = std::chrono::seconds(1);
  // The ticks are paced on the machine's clock; the work itself reads the
  // relay's clock, so tests on virtual time call the tick functions directly.
  base::MonoTime nextThroughput = base::MonoClock::now() + kThroughputTick;
  while (sleepWithContext(stop, kRetransmitTick)) {
    tickRetransmitsAndTimeouts(clk->Now());
    base::MonoTime real = base::MonoClock::now();
    if (real >= nextThroughput) {
      tickThroughputWindow(clk->Now());
      nextThroughput += kThroughputTick;
      if (nextThroughput <= real) nextThroughput = real + kThroughputTick;
    }
  }
}

void RelayServer::tickRetransmitsAndTimeouts(base::MonoTime now) {
  struct liveSession {
    std::shared_ptr<sessionState> s;
    RelaySocketPtr sock;
    network::UDPEndpoint addr;
  };
  std::vector<liveSession> live;
  std::vector<std::string> lines;
  // Under mu only the cheap part: which sessions end by silence (or stay
  // pending too long), and the path of the others.
  {
    std::lock_guard<std::mutex> l(mu);
    if (!isRunning) return;
    for (const std::shared_ptr<sessionState>& s : sessions.expiredPending(now)) {
      // A hello nobody followed up: ended without a log line (a replayed
      // hello must not fill the log).
      endSessionLocked(s->id, now);
    }
    std::vector<std::shared_ptr<sessionState>> toEnd;
    for (const std::shared_ptr<sessionState>& s : sessions.all()) {
      if (now - s->lastHeard > kSessionSilenceTimeout) {
        toEnd.push_back(s);
        continue;
      }
      live.push_back(liveSession{s, s->replySock, s->clientAddr});
    }
    for (const std::shared_ptr<sessionState>& s : toEnd) {
      lines.push_back("会话已超时清理（" + sessionSummary(*s) + "）");
      endSessionLocked(s->id, now);
    }
  }
  // Due retransmissions are found, sealed and sent without mu: the reliable
  // channel has its own lock, the session's key is set once and its nonce
  // counter is atomic. A session that ends meanwhile sends at most this
  // tick's resends.
  std::vector<std::shared_ptr<sessionState>> dead;
  for (const liveSession& ls : live) {
    protocol::ReliableRetransmitResult rt = ls.s->reliable.DueRetransmits(now);
    if (rt.dead) {
      dead.push_back(ls.s);
      continue;
    }
    if (!ls.sock) continue;
    for (const std::vector<uint8_t>& frame : rt.frames) {
      // A frame that fails to seal stays unacknowledged and is tried again
      // at its next due time.
      auto sealed = ls.s->seal(protocol::kTypeReliableData, frame);
      if (sealed.ok()) ls.sock->send(*sealed, ls.addr);
    }
  }
  if (!dead.empty()) {
    std::lock_guard<std::mutex> l(mu);
    for (const std::shared_ptr<sessionState>& s : dead) {
      if (!sessionLiveLocked(s)) continue;
      lines.push_back("会话已超时清理（" + sessionSummary(*s) + "）");
      endSessionLocked(s->id, now);
    }
  }
  for (const std::string& line : lines) appendLog(line);
  if (!lines.empty()) notifyChange(true);
}

void RelayServer::tickThroughputWindow(base::MonoTime now) {
  std::lock_guard<std::mutex> l(mu);
  if (!isRunning) return;
  if (!sessions.empty()) {
    base::Duration elapsed = now - rateWindowStart;
    if (elapsed >= std::chrono::milliseconds(800)) {
      uint64_t bytes = counters.rateWindowBytes.exchange(0, std::memory_order_relaxed);
      double secs = std::chrono::duration<double>(elapsed).count();
      currentBytesPerSecond = static_cast<uint64_t>(static_cast<double>(bytes) / secs);
      rateWindowStart = now;
    }
  } else {
    currentBytesPerSecond = 0;
    counters.rateWindowBytes.store(0, std::memory_order_relaxed);
    rateWindowStart = now;
  }
}

}  // namespace ombrix::relay
