/*
 * Turns command-line arguments into a SimOptions, and builds and recognises the text messages of
 * discovery. ParseSimOptions walks the flags in order and hands each --console value to
 * ParseConsoleSpec; both stop at the first error and return a text naming the flag or key. Checks
 * and defaults that depend on several settings wait until everything has been read, since flags
 * and keys may come in any order. The message functions keep no state, so the caller passes in the
 * status a console has at that moment.
 */
#include "console_sim/options.h"

#include <charconv>
#include <cstdio>

#include "base/strings.h"
#include "discovery/wake.h"
#include "network/addr.h"

namespace ombrix::consolesim {
namespace {

// Accepts the text only if the whole of it is one number that fits T. "12ms" stops before the end,
// an empty string and an overflow fail, and from_chars takes neither leading blanks nor a plus
// sign.
template <typename T>
std::optional<T> Number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Parses and formats again, so what is stored is the formatter's own spelling and has been checked
// once.
std::optional<std::string> Canonical4(std::string_view ip) {
  auto b = network::ParseIPv4(ip);
  if (!b) return std::nullopt;
  return network::FormatIPv4(*b);
}

// Decodes pairs of hex digits, so "ff41" gives the bytes 0xff and 'A'. The even-length check keeps
// the two-character steps inside the text; empty input gives an empty string, not an error.
std::optional<std::string> HexBytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned byte = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    // For a pair like "4g" from_chars reports success after one digit, so the end pointer has to
    // be checked as well.
    if (ec != std::errc() || p != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

// The one error type converts to the Result of either parser and to the Status of the helpers
// below.
base::Error Bad(std::string what) { return base::Err(std::move(what)); }

}  // namespace

// Reads comma-separated key=value items. A repeated key overrides the earlier one. A value cannot
// contain a comma, because the split comes first; a name that needs one can be given through
// name-hex as 2c.
base::Result<ConsoleSpec> ParseConsoleSpec(std::string_view value) {
  ConsoleSpec c;
  // Tells "name=", a deliberately empty name, from no name at all; host_name is empty in both
  // cases.
  bool have_name = false;
  for (const std::string& item : base::Split(value, ',')) {
    std::string_view kv = base::TrimView(item);
    // Blank items are skipped, so a trailing comma does no harm.
    if (kv.empty()) continue;
    // Splits at the first '=', so "app=a=b" sets the app to "a=b".
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return Bad("--console: expected key=value, got " + std::string(kv));
    std::string key(kv.substr(0, eq));
    std::string val(kv.substr(eq + 1));
    if (key == "ip") {
      auto ip = Canonical4(val);
      if (!ip) return Bad("--console: ip is not an IPv4 address: " + val);
      c.ip = *ip;
    } else if (key == "status") {
      auto v = Number<int>(val);
      if (!v || *v < 0 || *v > 999) return Bad("--console: status must be 0-999: " + val);
      c.status = *v;
    } else if (key == "id" || key == "host-id") {
      c.host_id = val;
    } else if (key == "name" || key == "host-name") {
      c.host_name = val;
      have_name = true;
    } else if (key == "name-hex") {
      auto raw = HexBytes(val);
      if (!raw) return Bad("--console: name-hex must be pairs of hex digits: " + val);
      c.host_name = *raw;
      have_name = true;
    } else if (key == "type" || key == "host-type") {
      // Kept as typed for the reply. Below it is compared without regard to case, and any text
      // other than ps4 gets the PS5 defaults.
      c.host_type = val;
    } else if (key == "version") {
      c.version = val;
    } else if (key == "system-version") {
      c.system_version = val;
    } else if (key == "app" || key == "running-app-name") {
      c.running_app = val;
    } else if (key == "titleid") {
      c.running_app_titleid = val;
    } else if (key == "delay") {
      auto v = Number<int>(val);
      if (!v || *v < 0 || *v > 60000) return Bad("--console: delay must be 0-60000 ms: " + val);
      c.delay = std::chrono::milliseconds(*v);
    } else if (key == "silent") {
      auto v = base::ParseBoolText(val);
      if (!v) return Bad("--console: silent must be a boolean: " + val);
      c.silent = *v;
    } else if (key == "credential") {
      // Given in hex here but sent in decimal inside a WAKEUP, so it is stored as a number:
      // DEADBEEF matches a request carrying 3735928559.
      auto v = discovery::WakeupCredential(val);
      if (!v) return Bad("--console: credential must be 1-16 hex digits: " + val);
      c.credential = *v;
    } else if (key == "wake-after") {
      auto v = Number<int>(val);
      if (!v || *v < 0 || *v > 600000) return Bad("--console: wake-after must be 0-600000 ms: " + val);
      c.wake_after = std::chrono::milliseconds(*v);
    } else if (key == "reply-from") {
      auto ip = Canonical4(val);
      if (!ip) return Bad("--console: reply-from is not an IPv4 address: " + val);
      c.reply_from = *ip;
    } else if (key == "reply-port") {
      if (val == "random") {
        c.reply_port = 0;
      } else {
        auto v = network::ParsePort(val);
        // A typed 0 is refused, so that port 0 can only come from the word random.
        if (!v || *v == 0) return Bad("--console: reply-port must be random or 1-65535: " + val);
        c.reply_port = *v;
      }
    } else {
      return Bad("--console: unknown key " + key);
    }
  }
  if (c.ip.empty()) return Bad("--console: ip=... is required");
  // Cannot fail: c.ip was written by Canonical4. The octets feed the default id and name.
  auto b = network::ParseIPv4(c.ip);
  if (c.host_id.empty()) {
    char id[16];
    std::snprintf(id, sizeof(id), "5EED%02X%02X%02X%02X", (*b)[0], (*b)[1], (*b)[2], (*b)[3]);
    c.host_id = id;
  }
  if (!have_name) c.host_name = base::ToLower(c.host_type) == "ps4"
                                    ? "PS4-SIM-" + std::to_string((*b)[3])
                                    : "PS5-SIM-" + std::to_string((*b)[3]);
  if (c.version.empty()) c.version = base::ToLower(c.host_type) == "ps4" ? "00020020" : "00030010";
  return c;
}

// Takes one flag per pass, with its value from the same argument or the next. The small lambdas
// check the current value and write their target only on success.
base::Result<SimOptions> ParseSimOptions(const std::vector<std::string>& args) {
  SimOptions o;
  for (size_t i = 0; i < args.size(); i++) {
    std::string flag = args[i];
    std::string val;
    bool inline_val = false;
    if (size_t eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      val = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      inline_val = true;
    }
    // Help does not end the parse: a bad flag after it is still reported as an error.
    if (flag == "-h" || flag == "--help") {
      o.help = true;
      continue;
    }
    if (!inline_val) {
      if (i + 1 >= args.size()) return Bad(flag + ": missing value");
      // The next argument is taken whatever it looks like, so "--duration -1" reaches the range
      // check instead of being read as a flag.
      val = args[++i];
    }
    auto port = [&](uint16_t* out) -> base::Status {
      auto v = network::ParsePort(val);
      if (!v || *v == 0) return Bad(flag + ": not a port: " + val);
      *out = *v;
      return base::OkStatus();
    };
    // Compares as long long before narrowing to the target's type, so a large value cannot wrap
    // into the range. Despite the name, lo may be 0, as for --keyframe-every.
    auto positive = [&](auto* out, long long lo, long long hi) -> base::Status {
      auto v = Number<long long>(val);
      if (!v || *v < lo || *v > hi) {
        return Bad(flag + ": must be " + std::to_string(lo) + "-" + std::to_string(hi) + ": " + val);
      }
      *out = static_cast<std::remove_reference_t<decltype(*out)>>(*v);
      return base::OkStatus();
    };
    auto seconds = [&](double* out) -> base::Status {
      char* end = nullptr;
      double d = std::strtod(val.c_str(), &end);
      // Written as !(d >= 0) so that NaN fails too, since every comparison with it is false.
      // Infinity falls to the upper limit, and a text like "soon" leaves end at its start.
      if (val.empty() || end != val.c_str() + val.size() || !(d >= 0) || d > 86400) {
        return Bad(flag + ": must be 0-86400 seconds: " + val);
      }
      *out = d;
      return base::OkStatus();
    };
    // The helpers report through st, which is checked once after the whole chain; other branches
    // return their errors directly.
    base::Status st = base::OkStatus();
    if (flag == "--console") {
      auto c = ParseConsoleSpec(val);
      if (!c.ok()) return c.error();
      o.consoles.push_back(*c);
    } else if (flag == "--ps5-port") {
      st = port(&o.ps5_port);
    } else if (flag == "--ps4-port") {
      st = port(&o.ps4_port);
    } else if (flag == "--wol-port") {
      uint16_t p = 0;
      st = port(&p);
      // Runs even when the port was bad, but then the check after the chain returns the error and
      // o is discarded.
      o.wol_ports.push_back(p);
    } else if (flag == "--stream") {
      auto ep = network::UDPEndpoint::Parse(val);
      // The sockets are opened as IPv4, so an IPv6 endpoint is refused here. Simulator::Open
      // parses the stored text again and relies on this check.
      if (!ep || !ep->is_v4() || ep->port == 0) return Bad("--stream: expected ip:port, got " + val);
      o.stream_bind = ep->ToString();
    } else if (flag == "--stream-mode") {
      if (val == "video") o.stream_mode = StreamMode::kVideo;
      else if (val == "echo") o.stream_mode = StreamMode::kEcho;
      else if (val == "silence") o.stream_mode = StreamMode::kSilence;
      else if (val == "oversize") o.stream_mode = StreamMode::kOversize;
      else if (val == "spoof") o.stream_mode = StreamMode::kSpoof;
      else return Bad("--stream-mode: one of video, echo, silence, oversize, spoof: " + val);
    } else if (flag == "--spoof-from") {
      auto ip = Canonical4(val);
      if (!ip) return Bad("--spoof-from: not an IPv4 address: " + val);
      o.spoof_from = *ip;
    } else if (flag == "--bitrate-kbps") {
      long long kbps = 0;
      st = positive(&kbps, 64, 1000000);
      // Decimal kilobits: 20000 becomes 20,000,000 bits per second.
      o.shape.bitrate_bps = static_cast<uint64_t>(kbps) * 1000;
    } else if (flag == "--fps") {
      st = positive(&o.shape.fps, 1, 240);
    } else if (flag == "--packet-bytes") {
      st = positive(&o.shape.packet_bytes, static_cast<long long>(kVideoMinBytes), 1472);
    } else if (flag == "--keyframe-every") {
      st = positive(&o.shape.keyframe_every, 0, 100000);
    } else if (flag == "--audio-bytes") {
      st = positive(&o.shape.audio_bytes, static_cast<long long>(kAudioMinBytes), 1472);
    } else if (flag == "--audio-interval-ms") {
      long long ms = 0;
      st = positive(&ms, 1, 1000);
      o.audio_interval = std::chrono::milliseconds(ms);
    } else if (flag == "--oversize-bytes") {
      st = positive(&o.oversize_bytes, 4097, 65000);
    } else if (flag == "--stream-seconds") {
      st = seconds(&o.stream_seconds);
    } else if (flag == "--max-peers") {
      st = positive(&o.max_peers, 1, 64);
    } else if (flag == "--peer-idle") {
      st = seconds(&o.peer_idle_seconds);
    } else if (flag == "--log") {
      o.log_path = val;
    } else if (flag == "--duration") {
      st = seconds(&o.duration_seconds);
    } else {
      return Bad("unknown flag " + flag + " (see --help)");
    }
    if (!st.ok()) return st.error();
  }
  // Help on its own is a complete command line, so it skips the checks for missing settings.
  if (o.help) return o;
  if (o.consoles.empty() && o.stream_bind.empty() && o.wol_ports.empty()) {
    return Bad("nothing to simulate: give --console, --stream or --wol-port (see --help)");
  }
  // Checked only now because --spoof-from may follow --stream-mode on the command line.
  if (o.stream_mode == StreamMode::kSpoof && o.spoof_from.empty()) {
    return Bad("--stream-mode spoof needs --spoof-from");
  }
  return o;
}

// The defaults in this text are typed by hand; change them together with SimOptions, ConsoleSpec
// and StreamShape.
std::string SimHelpText() {
  return R"(ombrix-console-sim: simulated PlayStation consoles for tests and demos.

Usage: ombrix-console-sim [flags]

Discovery (answers SRCH on the PS5 and PS4 ports of each console address,
from that address; WAKEUP switches a standby console to ready):
  --console KEY=VAL,...   one console; repeat for several. Keys:
      ip=A.B.C.D          address to answer on (required; must be local)
      status=N            200 ready (default), 620 standby, or any other code
      id=TEXT             host-id (default 5EED + the address in hex)
      name=TEXT           host-name (default PS5-SIM-<last octet>)
      name-hex=HEX        host-name as raw bytes (e.g. ff41 for invalid UTF-8)
      type=PS5|PS4        host-type (default PS5)
      version=TEXT        device-discovery-protocol-version (default by type)
      system-version=TEXT system-version header
      app=TEXT            running-app-name (default none); titleid=TEXT
      delay=MS            wait before every reply (default 0)
      silent=1            never reply to SRCH
      credential=HEX      WAKEUP credential to accept (default: any)
      wake-after=MS       standby -> ready this long after a WAKEUP (default 2000)
      reply-from=A.B.C.D  send replies from this address instead (spoofing)
      reply-port=random|N answer searches from a random port (as a real PS4
                          does) or from port N, not from the port asked on
  --ps5-port N            PS5 discovery port (default 9302)
  --ps4-port N            PS4 discovery port (default 987)
  --wol-port N            also listen on 0.0.0.0:N for Wake-on-LAN packets
                          (repeatable; e.g. 9 and 7)

Stream (after the first uplink datagram from a peer, stream to that peer):
  --stream IP:PORT        where to listen for uplink datagrams
  --stream-mode MODE      video (default): video frames + audio
                          echo: send every uplink datagram back, nothing else
                          silence: receive and log only
                          oversize: video + one oversize datagram per frame
                          spoof: video, and the same packets again from
                          --spoof-from (a second source address)
  --spoof-from A.B.C.D    second source address for spoof mode
  --bitrate-kbps N        average video rate (default 8000)
  --fps N                 frames per second (default 60)
  --packet-bytes N        video packet size (default 1200)
  --keyframe-every N      a keyframe (3x size) every N frames (default 60; 0 none)
  --audio-bytes N         audio packet size (default 120)
  --audio-interval-ms N   audio period (default 10)
  --oversize-bytes N      size of oversize datagrams (default 6000)
  --stream-seconds S      stop streaming to a peer after S seconds (default: never)
  --max-peers N           peers streamed to at once (default 8)
  --peer-idle S           stop streaming to a peer that sent nothing for S
                          seconds (default 30; 0 = never); a peer whose
                          packets come back ICMP unreachable is dropped at once

Output and run time:
  --log PATH              JSON lines log (default stdout): one line per
                          received datagram {"ev":"rx",...}, plus "listen",
                          "ready", "reply", "wake", "state", "peer" events
  --duration S            exit after S seconds (default: until SIGINT/SIGTERM)
  -h, --help              this text

Packet layouts: see tools/console_sim/README.md.
)";
}

std::string BuildDiscoveryReply(const ConsoleSpec& c, int status) {
  std::string text = status == 200 ? "Ok" : status == 620 ? "Server Standby" : "Unknown";
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + text + "\n";
  r += "host-id:" + c.host_id + "\n";
  r += "host-type:" + c.host_type + "\n";
  r += "host-name:" + c.host_name + "\n";
  r += "host-request-port:997\n";
  r += "device-discovery-protocol-version:" + c.version + "\n";
  r += "system-version:" + c.system_version + "\n";
  // The app headers are left out when empty, rather than sent without a value.
  if (!c.running_app.empty()) r += "running-app-name:" + c.running_app + "\n";
  if (!c.running_app_titleid.empty()) r += "running-app-titleid:" + c.running_app_titleid + "\n";
  return r;
}

// The line ending is part of the match, so a bare "SRCH" or extra text after the version does not
// count.
bool IsSearchRequest(std::string_view d) {
  return base::StartsWith(d, "SRCH * HTTP/1.1\n") || base::StartsWith(d, "SRCH * HTTP/1.1\r\n");
}

// Finds the first user-credential line and reads it as a decimal 64-bit number. That line decides:
// if its value is malformed or too large, the result is empty and later lines are not tried.
std::optional<uint64_t> ParseWakeupCredential(std::string_view d) {
  if (!base::StartsWith(d, "WAKEUP * HTTP/1.1")) return std::nullopt;
  // Cuts at the first NUL; otherwise a terminator sent with the text would stick to the last value
  // and make the number fail.
  size_t zero = d.find('\0');
  if (zero != std::string_view::npos) d = d.substr(0, zero);
  for (const std::string& line : base::Split(d, '\n')) {
    std::string_view l = base::TrimView(line);
    if (!base::StartsWith(l, "user-credential:")) continue;
    // 16 is the length of "user-credential:".
    return Number<uint64_t>(base::TrimView(l.substr(16)));
  }
  return std::nullopt;
}

}  // namespace ombrix::consolesim
