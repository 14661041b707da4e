// The console stream of a session: opened (or replaced) by a control
// message, fed by the console pump, which reads the stream socket, keeps
// only the console's own datagrams and hands them to the session's
// downlink. The phone's media goes the other way on the same socket
// (inbound.cc).
#include "network/socket.h"
#include "protocol/classify.h"
#include "relay/server.h"
#include "relay/session.h"

namespace ombrix::relay {

namespace pr = ombrix::protocol;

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
  const network::IPAddr source = console.Unmap();
  std::vector<uint8_t> buf(kConsoleReadSize);
  (void)receiveWithBackoff(*sock, stop.get_token(), buf, [&](const relaySocket::ReceiveResult& r) {
    // Only the console's own datagrams go down to the phone: anything else
    // reaching this socket's port (another LAN host, a spoofing device) is
    // dropped. Datagrams longer than the read size are dropped whole.
    if (r.truncated || !r.from.valid() || r.from.ip.Unmap() != source) return true;
    const std::span<const uint8_t> pkt(buf.data(), r.n);
    const auto mode = static_cast<pr::StreamClassifierMode>(s->streamMode.load(std::memory_order_relaxed));
    return s->downlink.OnConsolePacket(gen, pkt, pr::ClassifyDownlinkWithMode(pkt, mode), clk->Now());
  });
}

}  // namespace ombrix::relay
