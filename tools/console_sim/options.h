// Command line of ombrix-console-sim and the pure pieces of the simulated
// consoles' discovery behaviour (replies, WAKEUP recognition).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "console_sim/stream.h"

namespace ombrix::consolesim {

// One simulated console: --console ip=...,status=...,name=...
struct ConsoleSpec {
  std::string ip;                 // address it listens and answers on
  int status = 200;               // 200 ready, 620 standby, anything else
  std::string host_id;            // default: 12 hex digits from the address
  std::string host_name;          // default: "PS5-SIM-<last octet>"
  std::string host_type = "PS5";  // PS5 or PS4
  std::string version;            // default by host_type: 00030010 / 00020020
  std::string system_version = "09600004";
  std::string running_app;        // running-app-name; "" = none
  std::string running_app_titleid;
  std::chrono::milliseconds delay{0};  // wait before each reply
  bool silent = false;                 // never replies to SRCH
  std::optional<uint64_t> credential;  // expected WAKEUP credential; none = any
  std::chrono::milliseconds wake_after{2000};  // standby -> ready after a WAKEUP
  std::string reply_from;         // answer from this address instead (spoofing)
  // Answer searches from this port of the console's address instead of the
  // port asked on; 0 = a random port the system picks (what a real PS4 does).
  std::optional<uint16_t> reply_port;
};

enum class StreamMode { kVideo, kEcho, kSilence, kOversize, kSpoof };

struct SimOptions {
  std::vector<ConsoleSpec> consoles;
  uint16_t ps5_port = 9302;
  uint16_t ps4_port = 987;
  std::vector<uint16_t> wol_ports;  // listen on 0.0.0.0:port for magic packets

  std::string stream_bind;  // "ip:port"; "" = no stream
  StreamMode stream_mode = StreamMode::kVideo;
  std::string spoof_from;   // second source address for kSpoof
  StreamShape shape;
  std::chrono::milliseconds audio_interval{10};
  size_t oversize_bytes = 6000;
  double stream_seconds = 0;  // per peer; 0 = until exit
  size_t max_peers = 8;
  // A peer that sent nothing for this long is gone and no longer streamed
  // to (0 = never); an ICMP unreachable for a peer ends it at once.
  double peer_idle_seconds = 30;

  std::string log_path;       // "" or "-" = stdout
  double duration_seconds = 0;  // 0 = until SIGINT/SIGTERM
  bool help = false;
};

// Parses argv (without argv[0]). Errors name the offending flag or key.
base::Result<SimOptions> ParseSimOptions(const std::vector<std::string>& args);
// Parses one --console value.
base::Result<ConsoleSpec> ParseConsoleSpec(std::string_view value);
std::string SimHelpText();

// The discovery reply of a console in the given status.
std::string BuildDiscoveryReply(const ConsoleSpec& c, int status);
// First line "SRCH * HTTP/1.1".
bool IsSearchRequest(std::string_view datagram);
// A WAKEUP request's user-credential (decimal), when the datagram is one.
std::optional<uint64_t> ParseWakeupCredential(std::string_view datagram);

}  // namespace ombrix::consolesim
