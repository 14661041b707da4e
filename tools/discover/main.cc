// ombrix-discover: runs console discovery, wake and Wake-on-LAN from the
// command line and prints one JSON line per result (for the namespace tests
// and for looking at a real LAN by hand).
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "discovery/discovery.h"
#include "discovery/wake.h"

namespace {

using namespace ombrix;
using namespace std::chrono;

const char* kHelp = R"(ombrix-discover: console discovery, wake and Wake-on-LAN.

Usage:
  ombrix-discover probe [flags] IP...          probe addresses (SRCH)
  ombrix-discover scan [flags] --lan-ip IP [--netmask M] [--exclude IP]...
                                               scan the LAN subnet (at most its /24)
  ombrix-discover scan [flags] --prefix A.B.C [--exclude IP]...
                                               scan A.B.C.1-254
  ombrix-discover wake [flags] --credential HEX IP
                                               send WAKEUP requests
  ombrix-discover wait-ready [flags] [--interval-ms N] [--max-s S] IP
                                               probe until the console is ready
  ombrix-discover wol [--target IP] [--broadcast IP] [--local IP] [--iface X]
                      [--netmask M] MAC        send Wake-on-LAN magic packets
  ombrix-discover wol-targets [same flags] MAC print the targets only

Scanner flags:
  --kind ps5|ps4  --port N  --source IP  --iface NAME  --timeout-ms N
  --retry-ms N  --attempts N  --wake-attempts N  --wake-interval-ms N

Output: one JSON line per result on stdout; exit 0 on success, 1 when the
operation failed (or wait-ready timed out), 2 on bad usage.
)";

// Parsed command line. The scanner starts from the standard relay settings and flags overwrite
// single fields of it; the other members keep their defaults unless a flag sets them, and each
// command reads just the ones it needs.
struct Args {
  std::string cmd;
  discovery::Scanner scanner = discovery::StandardRelayScanner();
  std::vector<std::string> positional;
  std::vector<std::string> exclude;
  std::string lan_ip, netmask, prefix, credential, target, broadcast, local, iface;
  int interval_ms = 500;
  double max_s = 10;
};

// Accepts a decimal number only if it fills the whole string: "12x", "+5", " 5" and the empty
// string all give nullopt, as does a value too large for long long. A leading minus parses, so
// range checks are left to the caller.
std::optional<long long> Int(const std::string& s) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Returns the bad-usage exit code so that main can write return Usage(...). The text goes to
// stderr, which keeps stdout to JSON lines.
int Usage(const std::string& why) {
  std::fprintf(stderr, "ombrix-discover: %s\n%s", why.c_str(), kHelp);
  return 2;
}

// Flushes after each line so that a reader on a pipe sees every wait-ready check as it happens,
// not when the buffer fills.
void Print(const base::OrderedJson& j) {
  std::string s = base::DumpJson(j);
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

// Starts from an explicit array so that an empty list still prints as [].
base::OrderedJson ConsolesJson(const std::vector<discovery::ConsoleInfo>& list) {
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& c : list) arr.push_back(discovery::ToJson(c));
  return arr;
}

// The probe or scan runs while the caller evaluates the argument r, so the clock read in here
// covers its whole duration. Finding no console is still a success: an empty list with ok true and
// exit code 0.
int ProbeResult(const char* ev, const base::Result<std::vector<discovery::ConsoleInfo>>& r,
                steady_clock::time_point t0) {
  base::OrderedJson j;
  j["ev"] = ev;
  j["ok"] = r.ok();
  j["elapsed_ms"] = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  if (r.ok()) {
    j["consoles"] = ConsolesJson(*r);
  } else {
    j["error"] = r.error_text();
  }
  Print(j);
  return r.ok() ? 0 : 1;
}

// extra is merged last, so a key in it that matches ev, ok, elapsed_ms or error would replace that
// value.
int StatusResult(const char* ev, const base::Status& st, steady_clock::time_point t0,
                 base::OrderedJson extra = base::OrderedJson::object()) {
  base::OrderedJson j;
  j["ev"] = ev;
  j["ok"] = st.ok();
  j["elapsed_ms"] = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  if (!st.ok()) j["error"] = st.error_text();
  for (auto& [k, v] : extra.items()) j[k] = v;
  Print(j);
  return st.ok() ? 0 : 1;
}

}  // namespace

// Takes the command from the first argument, parses all remaining arguments into Args, and only
// then picks the command. A bad flag is therefore reported before an unknown command.
int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // Help that was asked for goes to stdout with exit code 0; a bare call gets the same text on
  // stderr and exit code 2.
  if (a.empty() || a[0] == "-h" || a[0] == "--help" || a[0] == "help") {
    std::fputs(kHelp, a.empty() ? stderr : stdout);
    return a.empty() ? 2 : 0;
  }
  Args args;
  args.cmd = a[0];
  for (size_t i = 1; i < a.size(); i++) {
    const std::string& f = a[i];
    // A prefix test: whatever does not begin with two dashes is positional, so addresses and flags
    // may be mixed in any order.
    if (f.rfind("--", 0) != 0) {
      args.positional.push_back(f);
      continue;
    }
    if (i + 1 >= a.size()) return Usage(f + ": missing value");
    // Every flag takes a value, and the next argument is consumed whatever it looks like: in
    // "--port --kind" the port value is "--kind", which then fails the number check.
    const std::string& v = a[++i];
    // Folds a malformed number and one out of range into nullopt. The casts below depend on these
    // bounds: 70000 for --port is refused here, where a bare cast to uint16_t would turn it into
    // 4464.
    auto num = [&](long long lo, long long hi) -> std::optional<long long> {
      auto n = Int(v);
      if (!n || *n < lo || *n > hi) return std::nullopt;
      return n;
    };
    std::optional<long long> n;
    if (f == "--kind") {
      args.scanner.Kind = v;
    } else if (f == "--port") {
      if (!(n = num(0, 65535))) return Usage("--port: bad value");
      args.scanner.Port = static_cast<uint16_t>(*n);
    } else if (f == "--source") {
      args.scanner.SourceIP = v;
    } else if (f == "--iface") {
      // Stored twice because the scanner and SendWOL each take their own interface name.
      args.scanner.Interface = v;
      args.iface = v;
    } else if (f == "--timeout-ms") {
      if (!(n = num(0, 600000))) return Usage("--timeout-ms: bad value");
      args.scanner.Timeout = milliseconds(*n);
    } else if (f == "--retry-ms") {
      if (!(n = num(0, 600000))) return Usage("--retry-ms: bad value");
      args.scanner.RetryInterval = milliseconds(*n);
    } else if (f == "--attempts") {
      if (!(n = num(0, 100))) return Usage("--attempts: bad value");
      args.scanner.Attempts = static_cast<int>(*n);
    } else if (f == "--wake-attempts") {
      if (!(n = num(0, 100))) return Usage("--wake-attempts: bad value");
      args.scanner.WakeAttempts = static_cast<int>(*n);
    } else if (f == "--wake-interval-ms") {
      if (!(n = num(0, 60000))) return Usage("--wake-interval-ms: bad value");
      args.scanner.WakeInterval = milliseconds(*n);
    } else if (f == "--lan-ip") {
      args.lan_ip = v;
    } else if (f == "--netmask") {
      args.netmask = v;
    } else if (f == "--prefix") {
      args.prefix = v;
    } else if (f == "--exclude") {
      args.exclude.push_back(v);
    } else if (f == "--credential") {
      args.credential = v;
    } else if (f == "--target") {
      args.target = v;
    } else if (f == "--broadcast") {
      args.broadcast = v;
    } else if (f == "--local") {
      args.local = v;
    } else if (f == "--interval-ms") {
      if (!(n = num(1, 60000))) return Usage("--interval-ms: bad value");
      args.interval_ms = static_cast<int>(*n);
    } else if (f == "--max-s") {
      // Whole seconds only, since Int refuses "0.5".
      if (!(n = num(1, 3600))) return Usage("--max-s: bad value");
      args.max_s = static_cast<double>(*n);
    } else {
      return Usage("unknown flag " + f);
    }
  }
  auto t0 = steady_clock::now();
  const auto& s = args.scanner;
  if (args.cmd == "probe") {
    return ProbeResult("probe", s.ProbeIPs(args.positional), t0);
  }
  if (args.cmd == "scan") {
    std::set<std::string> ex(args.exclude.begin(), args.exclude.end());
    // --prefix wins when --lan-ip is given too, and --netmask then has no effect.
    if (!args.prefix.empty()) return ProbeResult("scan", s.ScanSubnet(args.prefix, ex), t0);
    if (args.lan_ip.empty()) return Usage("scan needs --lan-ip or --prefix");
    return ProbeResult("scan", s.ScanLANSubnet(args.lan_ip, args.netmask, ex), t0);
  }
  if (args.cmd == "wake") {
    if (args.positional.size() != 1) return Usage("wake needs one address");
    return StatusResult("wake", s.Wake(args.positional[0], args.credential), t0);
  }
  if (args.cmd == "wait-ready") {
    if (args.positional.size() != 1) return Usage("wait-ready needs one address");
    auto deadline = t0 + duration_cast<steady_clock::duration>(duration<double>(args.max_s));
    // The deadline is tested only before a probe, so the last probe and the sleep after it can run
    // past max_s.
    while (steady_clock::now() < deadline) {
      auto r = s.ProbeIPs({args.positional[0]});
      base::OrderedJson j;
      j["ev"] = "check";
      j["t_ms"] = duration_cast<milliseconds>(steady_clock::now() - t0).count();
      j["ok"] = r.ok();
      // "absent" covers both a failed probe and one that nobody answered; the ok field tells them
      // apart. Neither ends the loop, so a passing network error does not abort the wait.
      std::string state = "absent";
      if (r.ok() && !r->empty()) state = std::string(discovery::ToString((*r)[0].State));
      j["state"] = state;
      if (r.ok()) j["consoles"] = ConsolesJson(*r);
      Print(j);
      if (state == "ready") return 0;
      std::this_thread::sleep_for(milliseconds(args.interval_ms));
    }
    return 1;
  }
  if (args.cmd == "wol" || args.cmd == "wol-targets") {
    if (args.positional.size() != 1) return Usage(args.cmd + " needs one MAC address");
    // The same targets SendWOL computes: with no netmask given, the one of
    // the local interface.
    std::string mask = args.netmask;
    // The lookup runs only when neither a mask nor a broadcast address was given; a broadcast of
    // nothing but spaces counts as not given.
    if (mask.empty() && base::TrimView(args.broadcast).empty()) {
      mask = discovery::WOLNetmaskFor(args.local, args.target);
    }
    auto targets = discovery::BuildWOLTargets(args.target, args.broadcast, args.local, mask);
    base::OrderedJson extra;
    // This fallback affects the printed line alone; BuildWOLTargets has already been called with
    // the empty mask.
    extra["netmask"] = mask.empty() ? "255.255.255.0" : mask;
    extra["targets"] = targets;
    if (args.cmd == "wol-targets") {
      // Added only on this path: in the wol path StatusResult sets ev itself, and an ev in extra
      // would override it.
      extra["ev"] = "wol-targets";
      Print(extra);
      return 0;
    }
    // Gets the netmask flag as typed, not the mask derived above. The targets printed afterwards
    // are the ones computed here, not a report from SendWOL.
    auto st = discovery::SendWOL(args.positional[0], args.target, args.broadcast, args.local,
                                 args.iface, {}, args.netmask);
    return StatusResult("wol", st, t0, extra);
  }
  return Usage("unknown command " + args.cmd);
}
