// The console stream of a session: opened (or replaced) by a control
// message, fed by the console pump, which reads the stream socket, keeps
// only the console's own datagrams and hands them to the session's
// downlink. The phone's media goes the other way on the same socket
// (inbound.cc).
#include "network/socket.h"
#include "protocol/classify.h"
#include "network/batch_io.h"
#include "relay/realtime.h"
#include "relay/server.h"
#include "relay/session.h"

namespace ombrix::relay {

namespace pr = ombrix::protocol;

namespace {
// Datagrams one pass of the console pump reads at most.
constexpr size_t kPumpBatch = 32;
}  // namespace

base::Result<bool> RelayServer::openConsoleStreamLocked(const std::shared_ptr<sessionState>& s,
                                                        const network::UDPEndpoint& console,
                                                        pr::StreamClassifierMode mode) {
  // The previous stream ends first: its pump ends through its cancelled token.
  s->stream.stop();

  const localBindTarget b = resolveLocalBindForTarget(lanIPv4, lanNetmask, lanInterface,
                                                      console.ip.ToString(), bindLoopbackOnly);
  std::string bindAddr = ":0";
  if (!b.sourceIP.empty()) {
    bindAddr = (b.sourceIP.find(':') != std::string::npos ? "[" + b.sourceIP + "]" : b.sourceIP) + ":0";
  }
  auto sock = network::ListenUDP4OnInterface(bindAddr, b.iface);
  if (!sock.ok()) return sock.error();
  if (!isRunning || !runTasks || runTasks->cancelled()) return false;

  RelaySocketPtr rs = relaySocket::Wrap(std::move(sock.value()), bindAddr);
  auto streamStop = std::make_shared<std::stop_source>();
  s->stream.sock = rs;
  s->stream.cancel = [streamStop, rs] {
    streamStop->request_stop();
    (void)rs->closeOnce();
  };
  s->stream.target = console;
  // A console scan under way stops sending now.
  consoleScans.streamOpeningLocked();
  s->streamMode.store(static_cast<uint32_t>(mode), std::memory_order_relaxed);
  const uint64_t gen = s->downlink.StartStream();
  s->uplinkDedup.Reset();
  const network::IPAddr consoleIP = console.ip;
  std::stop_token st = streamStop->get_token();
  if (!spawnRunTaskLocked([this, s, rs, gen, consoleIP, st, streamStop](std::stop_token runStop) {
        pumpConsoleToPhone(runStop, st, s, rs, gen, consoleIP);
      })) {
    s->stream.stop();
    return false;
  }
  return true;
}

void RelayServer::pumpConsoleToPhone(std::stop_token runStop, std::stop_token streamStop,
                                     std::shared_ptr<sessionState> s, RelaySocketPtr sock,
                                     uint64_t gen, network::IPAddr console) {
  if (!s || !sock) return;
  // Either stop ends the pump and wakes a blocked read.
  std::stop_source stop;
  std::stop_callback onRunStop(runStop, [&stop] { stop.request_stop(); });
  std::stop_callback onStreamStop(streamStop, [&stop] { stop.request_stop(); });
  std::stop_callback wake(stop.get_token(), [sock] { (void)sock->closeOnce(); });
  // However the pump ends, its stream stops delivering: the socket closes.
  struct closeOnExit {
    RelaySocketPtr sock;
    ~closeOnExit() { (void)sock->closeOnce(); }
  } closer{sock};
  realtimeScope rt("ombrix-pump", pinMediaThreads);
  const network::IPAddr source = console.Unmap();
  // One pass reads at most kPumpBatch datagrams (whatever is waiting) and
  // hands them to the downlink under one lock: a flood costs the pump a
  // bounded pass each time and the downlink's bounded queues take the rest.
  network::RecvBatch batch(kPumpBatch, kConsoleReadSize);
  std::vector<SessionDownlink::ConsolePacket> pkts;
  pkts.reserve(kPumpBatch);
  (void)receiveBatchWithBackoff(*sock, stop.get_token(), batch, [&](const network::RecvBatch& b) {
    const auto mode = static_cast<pr::StreamClassifierMode>(s->streamMode.load(std::memory_order_relaxed));
    pkts.clear();
    for (size_t i = 0; i < b.size(); i++) {
      const network::RecvBatch::Datagram d = b.at(i);
      // Only the console's own datagrams go down to the phone: anything
      // else reaching this socket's port (another LAN host, a spoofing
      // device) is dropped. Datagrams longer than the read size are dropped
      // whole.
      if (d.truncated || !d.from.valid() || d.from.ip.Unmap() != source) continue;
      pkts.push_back({d.data, pr::ClassifyDownlinkWithMode(d.data, mode)});
    }
    if (pkts.empty()) return true;
    return s->downlink.OnConsolePackets(gen, pkts, clk->Now());
  });
}

}  // namespace ombrix::relay
