// The console simulator's event loop: discovery sockets per console address
// and port, Wake-on-LAN listeners, the stream socket, and the timers of
// delayed replies, wake transitions and per-peer streams, all served by one
// thread. Every received datagram becomes one JSON log line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "console_sim/options.h"
#include "network/addr.h"

namespace ombrix::consolesim {

class Simulator {
 public:
  explicit Simulator(SimOptions opts);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the log and binds every socket; an error names the address.
  base::Status Open();
  // Serves until stop is requested or the duration passes.
  void Run(std::stop_token stop);

 private:
  enum class SockKind { kPS5, kPS4, kReplyFrom, kWOL, kStream, kSpoof, kReplyPort };
  struct Sock {
    int fd = -1;
    SockKind kind;
    int console = -1;  // index into opts_.consoles, or -1
    network::UDPEndpoint local;
  };
  struct PendingReply {
    uint64_t due_ns;
    int fd;
    std::string data;
    network::UDPEndpoint to;
    int console;
    int status;
  };
  struct Peer {
    network::UDPEndpoint ep;
    uint64_t start_ns = 0;
    uint64_t last_rx_ns = 0;  // last uplink datagram from this peer
    uint64_t next_frame_ns = 0;
    uint64_t next_audio_ns = 0;
    uint64_t counter = 0;
    uint32_t frame = 0;
    uint16_t audio_seq = 0;
    bool ended = false;
  };

  base::Status Bind(const std::string& ip, uint16_t port, SockKind kind, int console);
  void OnDatagram(const Sock& s, const uint8_t* data, size_t n, const network::UDPEndpoint& from,
                  const std::string& dst, uint64_t now);
  void OnDiscovery(const Sock& s, std::string_view d, const network::UDPEndpoint& from, uint64_t now);
  void OnStream(const Sock& s, const uint8_t* data, size_t n, const network::UDPEndpoint& from,
                uint64_t now);
  uint64_t RunTimers(uint64_t now);  // returns the next due time (or UINT64_MAX)
  void StreamTick(Peer& p, uint64_t now);
  // Reads the ICMP errors queued on a stream socket; a peer whose packets
  // come back unreachable is gone.
  void DrainErrors(int fd, uint64_t now);
  void DropPeer(size_t i, const char* why, uint64_t now);
  void SendStream(const Peer& p, const std::vector<uint8_t>& pkt);
  int FdFor(SockKind kind, int console, uint16_t port) const;
  void Log(base::OrderedJson j);

  SimOptions opts_;
  std::vector<Sock> socks_;
  std::vector<int> status_;                      // current status per console
  std::map<int, uint64_t> wake_due_;             // console -> time it turns ready
  std::vector<PendingReply> pending_;
  std::vector<Peer> peers_;
  int stream_fd_ = -1;
  int spoof_fd_ = -1;
  FILE* log_ = nullptr;
  bool own_log_ = false;
  uint64_t sent_packets_ = 0;
  uint64_t sent_bytes_ = 0;
  uint64_t send_errors_ = 0;
  uint64_t peers_gone_ = 0;
};

}  // namespace ombrix::consolesim
