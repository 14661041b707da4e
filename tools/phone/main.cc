// ombrix-phone: a phone-side client for checking a relay by hand and for the
// end-to-end tests. Usage: ombrix-phone <command> [options] <link | config.json>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "phone/client.h"
#include "phone/commands.h"

namespace ombrix::phone {
namespace {

constexpr char kUsage[] =
    "usage: ombrix-phone <command> [options] <pairing link | config.json>\n"
    "\n"
    "commands:\n"
    "  probe     probe the relay and print its status (name, port, capabilities, consoles)\n"
    "  ping      hello handshake, then ping round trips\n"
    "  bench     handshakes per second, then the ping rate over one session\n"
    "  list      hello, then ask for the console list\n"
    "  wake      hello, then ask the relay to wake a console (--ip, --regist-key, --host-id)\n"
    "  stream    hello, open a console stream (--ip, --port) and receive media\n"
    "\n"
    "options:\n"
    "  --to HOST:PORT     talk to this address instead of the pairing's endpoints\n"
    "  --json             machine-readable output (one JSON object per line)\n"
    "  --timeout MS       per-attempt timeout, default 1000\n"
    "  --count N          pings (default 5), or handshakes for bench (default 200)\n"
    "  --interval MS      pause between pings, default 200\n"
    "  --name NAME        client name sent in the hello, default ombrix-phone\n"
    "  --caps N           requested capabilities (decimal or 0x..), default 0x7f\n"
    "  --size N           requested datagram size, default 0 (no preference)\n"
    "\n"
    "wake:   --ip A.B.C.D --regist-key HEX [--host-id ID]\n"
    "stream: --ip A.B.C.D --port N [--mode M] [--seconds S] [--uplink N] [--dup]\n"
    "        [--no-nack] [--stop-after] [--restart [--new-session]] [--dump FILE]\n"
    "        --dup sends each uplink packet twice, flagged, to exercise de-duplication;\n"
    "        --restart stops and opens the stream a second time; --reopen opens it a\n"
    "        second time on the same session without a stop; --dump writes one\n"
    "        JSON line per delivered packet (sequence, how it arrived, length, FNV-1a).\n";

int Usage(const char* err) {
  if (err) std::fprintf(stderr, "ombrix-phone: %s\n", err);
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace
}  // namespace ombrix::phone

int main(int argc, char** argv) {
  using namespace ombrix::phone;
  if (argc < 2) return Usage(nullptr);
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  CommonOptions opt;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      positional.push_back(a);
      continue;
    }
    std::string key = a.substr(2), val;
    size_t eq = key.find('=');
    bool has_val = eq != std::string::npos;
    if (has_val) {
      val = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto need = [&]() -> bool {
      if (has_val) return true;
      if (i + 1 >= argc) return false;
      val = argv[++i];
      return true;
    };
    if (key == "json") {
      opt.json = true;
    } else if (key == "no-nack" || key == "stop-after" || key == "restart" || key == "new-session" || key == "dup" ||
               key == "reopen") {
      opt.flags[key] = has_val ? val : "1";
    } else {
      if (!need()) return Usage(("missing value for --" + key).c_str());
      opt.values[key] = val;
    }
  }
  if (positional.size() != 1) return Usage("give exactly one pairing link or config.json path");
  opt.pairing = positional[0];
  auto it = kCommands.find(cmd);
  if (it == kCommands.end()) return Usage(("unknown command " + cmd).c_str());
  return it->second(opt);
}
