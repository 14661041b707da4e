/*
 * Turns the words after the program name into a ParsedArgs, and renders the help texts from the
 * same static tables. Parsing picks the command, merges the common options with that command's own
 * into one getopt_long table, collects flags and values, then splits the remaining words into
 * operands and pairing. Table defaults are filled in after that, and required options are checked
 * last. The first mistake ends the parse with an error. getopt_long keeps its position in
 * process-wide globals, so two parses must not run at the same time.
 */
#include "phone/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ombrix::phone {
namespace {

using K = OptionSpec::Kind;

}  // namespace

// Built on the first call and kept for the life of the process. The parser holds pointers to the
// elements, so returning a copy instead would leave them dangling. Here a nullptr default just
// means that nothing is shown or filled in: the required check does not look at this table.
const std::vector<OptionSpec>& CommonOptionSpecs() {
  static const std::vector<OptionSpec> specs = {
      {"to", K::kString, "HOST:PORT", nullptr, "talk to this address instead of the pairing's endpoints"},
      {"local-port", K::kInt, "N", "0", "send from this local UDP port (a punched path; 0 = any)", 0, 65535},
      {"json", K::kFlag, nullptr, nullptr, "machine-readable output: one JSON object per line, each with a \"type\""},
      {"timeout", K::kInt, "MS", "1000", "per-attempt timeout of probe and hello", 1, 600000},
      {"attempts", K::kInt, "N", nullptr, "attempts of probe and of hello (default: 2 probes, 3 hellos; more on a lossy path)", 1, 100},
      {"name", K::kString, "NAME", "ombrix-phone", "client name sent in the hello"},
      {"caps", K::kInt, "N", "0x7f", "requested capabilities (decimal or 0x..)", 0, 0xFFFF},
      {"size", K::kInt, "N", "0", "requested datagram size (0 = no preference)", 0, 65535},
  };
  return specs;
}

// A string option with a nullptr default is mandatory in this table, as --ip is for wake. An
// optional one needs "" instead, as --host-id has. The last braces of tcp and udp name their
// operands; the other commands leave them out and take just the pairing argument.
const std::vector<CommandSpec>& CommandSpecs() {
  static const std::vector<CommandSpec> specs = {
      {"probe", "probe the relay and print its status (name, port, capabilities, consoles)", {}},
      {"ping",
       "hello handshake, then ping round trips",
       {{"count", K::kInt, "N", "5", "pings to send", 1, 1000000},
        {"interval", K::kInt, "MS", "200", "pause between pings", 0, 600000}}},
      {"bench",
       "handshakes per second, then the ping rate over one session",
       {{"count", K::kInt, "N", "200", "handshakes", 1, 1000000},
        {"pings", K::kInt, "N", "2000", "pings over one session", 1, 10000000}}},
      {"list",
       "hello, then ask for the console list",
       {{"reply-timeout", K::kInt, "MS", "3000", "wait for the list", 1, 600000},
        {"follow", K::kInt, "S", "0",
         "then keep the session S seconds and print every further console list the relay sends", 0, 86400}}},
      {"wake",
       "hello, then ask the relay to wake a console",
       {{"ip", K::kString, "A.B.C.D", nullptr, "the console's address (required)"},
        {"regist-key", K::kString, "HEX", nullptr,
         "the console's registration key: 8 hex digits (the 16-digit hex-of-ASCII form is turned into them) (required)"},
        {"host-id", K::kString, "ID", "", "the console's host id (lets the relay find it at a new address)"},
        {"reply-timeout", K::kInt, "MS", "5000", "wait for the relay's wake answer", 1, 600000},
        {"wait-ready", K::kInt, "SECONDS", "0", "then poll the console list until the console is ready (0 = don't)", 0,
         3600}}},
      {"stream",
       "hello, open a console stream and receive media",
       {{"ip", K::kString, "A.B.C.D", nullptr, "the console's address (required)"},
        {"port", K::kInt, "N", "9296", "the console's UDP port", 1, 65535},
        {"host-id", K::kString, "ID", "", "the console's host id"},
        {"mode", K::kString, "M", "", "stream classifier mode (empty = the relay's default)"},
        {"seconds", K::kInt, "S", "5", "how long to receive", 1, 86400},
        {"uplink", K::kInt, "N", "3", "uplink packets sent after the open (the console streams after one)", 0,
         100000},
        {"silence-limit", K::kInt, "S", "3", "end with an error when the relay sends nothing for S seconds", 1,
         3600},
        {"reply-timeout", K::kInt, "MS", "3000", "wait for the open and stop answers", 1, 600000},
        {"dup", K::kFlag, nullptr, nullptr, "send each uplink packet twice, flagged, to exercise de-duplication"},
        {"no-nack", K::kFlag, nullptr, nullptr, "never ask for retransmissions"},
        {"nack-delay-ms", K::kInt, "MS", "0", "hold each NACK back this long", 0, 60000},
        {"stop-after", K::kFlag, nullptr, nullptr, "send a stop at the end"},
        {"restart", K::kFlag, nullptr, nullptr, "stop and open the stream a second time"},
        {"new-session", K::kFlag, nullptr, nullptr, "with --restart: a new hello before the second open"},
        {"reopen", K::kFlag, nullptr, nullptr, "open a second time on the same session without a stop"},
        {"dump", K::kString, "FILE", "",
         "one JSON line per delivered packet (sequence, how it arrived, length, FNV-1a)"}}},
      {"tcp",
       "forward a local TCP port through the relay to HOST:PORT on the home LAN (like ssh -L)",
       {{"listen", K::kString, "ADDR", "127.0.0.1", "local address to listen on"},
        {"max-conns", K::kInt, "N", "16", "local connections at once (the relay allows 16 TCP bridges)", 1, 1024},
        {"seconds", K::kInt, "S", "0", "end after S seconds (0 = until interrupted)", 0, 86400 * 365},
        {"once", K::kFlag, nullptr, nullptr, "end after the first local connection has closed"},
        {"check", K::kFlag, nullptr, nullptr,
         "open one bridge without a local connection, print the relay's answer and end (0 = connected)"},
        {"reply-timeout", K::kInt, "MS", "6000", "wait for the relay's open answer", 1, 600000},
        {"window", K::kInt, "N", "40", "unacknowledged frames at which reading local data pauses", 1, 4096},
        {"silence-limit", K::kInt, "S", "30", "end with an error when the relay sends nothing for S seconds", 1,
         3600}},
       {"LOCALPORT", "HOST:PORT"}},
      {"udp",
       "forward a local UDP port through the relay to HOST:PORT on the home LAN (one channel per local peer)",
       {{"listen", K::kString, "ADDR", "127.0.0.1", "local address to listen on"},
        {"max-peers", K::kInt, "N", "16", "local peers at once (the relay allows 16 UDP channels)", 1, 1024},
        {"idle", K::kInt, "S", "60", "close a peer's channel after S seconds without traffic", 1, 86400},
        {"seconds", K::kInt, "S", "0", "end after S seconds (0 = until interrupted)", 0, 86400 * 365},
        {"check", K::kFlag, nullptr, nullptr,
         "open one channel without a local peer, print the relay's answer and end (0 = open)"},
        {"reply-timeout", K::kInt, "MS", "3000", "wait for the relay's open answer", 1, 600000},
        {"silence-limit", K::kInt, "S", "30", "end with an error when the relay sends nothing for S seconds", 1,
         3600}},
       {"LOCALPORT", "HOST:PORT"}},
  };
  return specs;
}

// Exact, case-sensitive match. The pointer aims into the static table, so it stays valid and must
// not be freed; nullptr means there is no such command.
const CommandSpec* FindCommand(const std::string& name) {
  for (const auto& c : CommandSpecs()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

namespace {

// One line per option, in table order, with the help text starting at column 26. "  --count N" is
// 11 characters, so it gets 15 spaces of padding.
std::string OptionLines(const std::vector<OptionSpec>& specs) {
  std::string out;
  for (const auto& o : specs) {
    std::string left = std::string("  --") + o.name;
    if (o.meta) left += std::string(" ") + o.meta;
    // resize would cut a longer text, so an entry of 26 characters or more keeps its full length
    // and gets two spaces as a gap.
    if (left.size() < 26) left.resize(26, ' ');
    else left += "  ";
    out += left + o.help;
    // The pointer is tested before it is read, since def may be nullptr. A default of "0" is still
    // printed; just null and "" are silent.
    if (o.def && *o.def) out += std::string(" (default ") + o.def + ")";
    out += "\n";
  }
  return out;
}

// Strict number: the whole text, decimal or 0x.. hex, within [min, max].
bool ParseNumber(const std::string& text, long long min, long long max, long long* out) {
  // Digits only (no sign, no white space): every option's range starts at 0.
  if (text.empty() || !(text[0] >= '0' && text[0] <= '9')) return false;
  // strtoll sets errno on failure but does not clear it on success, so a stale value would make a
  // good number look out of range.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the radix: "0x14" gives 20. With "12x" the scan stops at the x,
  // end falls short of the text's end, and the next check refuses it.
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  // strtoll reads a leading 0 as octal: refuse "010" rather than guess.
  if (text.size() > 1 && text[0] == '0' && text[1] != 'x' && text[1] != 'X') return false;
  // Both bounds are inclusive. The result is stored after the last check, so a refused text leaves
  // *out as it was.
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

std::string PhoneUsage() {
  std::string out =
      "usage: ombrix-phone <command> [options] <pairing link | config.json>\n"
      "       ombrix-phone <command> --help   (that command's options)\n"
      "\ncommands:\n";
  for (const auto& c : CommandSpecs()) {
    std::string left = std::string("  ") + c.name;
    // Pads the summary column to 12, but would also cut a longer name. "stream" with its indent
    // takes 8; a new command name of ten letters or more would lose its gap or its end.
    left.resize(12, ' ');
    out += left + c.summary + "\n";
  }
  out += "\noptions of every command:\n" + OptionLines(CommonOptionSpecs());
  return out;
}

std::string CommandUsage(const CommandSpec& c) {
  std::string operands;
  // Each operand brings its own trailing space, so the pairing placeholder can follow directly,
  // with no stray gap when there are no operands.
  for (const char* a : c.operands) operands += std::string(a) + " ";
  std::string out = std::string("usage: ombrix-phone ") + c.name + " [options] " + operands +
                    "<pairing link | config.json>\n" + c.summary + "\n";
  // A command without options of its own, such as probe, gets no empty heading.
  if (!c.options.empty()) out += std::string("\noptions of ") + c.name + ":\n" + OptionLines(c.options);
  out += "\noptions of every command:\n" + OptionLines(CommonOptionSpecs());
  return out;
}

base::Result<ParsedArgs> ParsePhoneArgs(const std::vector<std::string>& args) {
  ParsedArgs out;
  if (args.empty()) return base::Err("no command given");
  const std::string& cmd = args[0];
  // Help as the first word is handled before the command lookup, because it is not in the table.
  // "help stream" names the command whose usage is wanted; words after that are ignored. "ping
  // --help" takes the getopt path further down.
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    out.help = true;
    if (args.size() > 1) {
      if (!FindCommand(args[1])) return base::Err("unknown command " + args[1]);
      out.command = args[1];
    }
    return out;
  }
  const CommandSpec* spec = FindCommand(cmd);
  if (!spec) return base::Err("unknown command " + cmd);
  out.command = cmd;

  // The position in this vector is the option's identity: getopt_long hands back 1000 plus the
  // index, and the loop uses it to find the spec again. Nothing may reorder the vector in between.
  std::vector<const OptionSpec*> all;
  for (const auto& o : CommonOptionSpecs()) all.push_back(&o);
  for (const auto& o : spec->options) all.push_back(&o);
  std::vector<option> longopts;
  for (size_t i = 0; i < all.size(); i++) {
    // With a null flag pointer getopt_long returns the last field. Starting at 1000 keeps it clear
    // of the character codes 'h', '?' and ':'. For ping, the eight common options take 1000 to
    // 1007, so --count is 1008.
    longopts.push_back({all[i]->name, all[i]->kind == K::kFlag ? no_argument : required_argument, nullptr,
                        static_cast<int>(1000 + i)});
  }
  longopts.push_back({"help", no_argument, nullptr, 'h'});
  longopts.push_back({nullptr, 0, nullptr, 0});

  // getopt_long works on a char* array and keeps global state: a fresh
  // copy of the arguments and optind = 0 (a full re-initialisation).
  std::vector<std::string> storage;
  // Slot 0 stands for the program name, which getopt skips. Folding the command into it keeps the
  // indexes aligned: args[i] is storage[i] from 1 on.
  storage.push_back("ombrix-phone " + cmd);
  for (size_t i = 1; i < args.size(); i++) storage.push_back(args[i]);
  std::vector<char*> argv;
  // Taken once storage is complete. Another push_back could move the strings and leave these
  // pointers dangling.
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(storage.size());
  optind = 0;
  // Silences getopt's own messages on stderr; the errors are worded below and returned to the
  // caller.
  opterr = 0;
  for (;;) {
    // The leading ':' makes a missing value come back as ':' instead of '?', so the two mistakes
    // get different messages. getopt_long also accepts an unambiguous abbreviation, such as
    // --inter for --interval.
    int c = getopt_long(argc, argv.data(), ":h", longopts.data(), nullptr);
    if (c == -1) break;
    // The argument getopt just read (it has stepped past it), for messages.
    std::string arg = optind >= 1 && optind - 1 < argc ? std::string(argv[static_cast<size_t>(optind - 1)]) : "";
    // Help wins at once, so a missing pairing argument is no error here. A mistake that stands
    // before it on the line is still reported first.
    if (c == 'h') {
      out.help = true;
      return out;
    }
    if (c == '?') {
      // A value given to a flag also arrives as '?'. "--json=1" yields the name "json", which the
      // table knows, so the message can say what is really wrong; "--bogus=1" matches nothing and
      // falls through to the unknown option.
      if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
        std::string name = arg.substr(2, arg.find('=') - 2);
        for (const OptionSpec* o : all) {
          if (name == o->name) return base::Err("option --" + name + " takes no value");
        }
      }
      std::string what = arg.rfind("--", 0) == 0 ? arg.substr(0, arg.find('=')) : arg;
      // For a short option optopt holds the offending letter, which gives "-x". Long options keep
      // the text cut at the '='.
      if (optopt != 0 && arg.rfind("--", 0) != 0) what = std::string("-") + static_cast<char>(optopt);
      return base::Err("unknown option " + what + " for " + cmd + " (see ombrix-phone " + cmd + " --help)");
    }
    if (c == ':') {
      return base::Err("option " + arg.substr(0, arg.find('=')) + " needs a value");
    }
    const OptionSpec& o = *all[static_cast<size_t>(c - 1000)];
    // The table's name is the key, so an abbreviated option is stored under its full name.
    std::string key = o.name;
    switch (o.kind) {
      case K::kFlag:
        // Flags go into a map of their own and an absent flag has no entry.
        out.options.flags[key] = "1";
        if (key == "json") out.options.json = true;
        break;
      case K::kInt: {
        long long v = 0;
        // A required value takes the next word even when it starts with a dash, so "--count -3"
        // arrives here as "-3" and fails as a number.
        std::string val = optarg ? optarg : "";
        if (!ParseNumber(val, o.min, o.max, &v)) {
          return base::Err("--" + key + " wants a number from " + std::to_string(o.min) + " to " +
                           std::to_string(o.max) + ", not \"" + val + "\"");
        }
        // Stored as decimal text whatever the input form: "0x14" becomes "20". A repeated option
        // overwrites the earlier one.
        out.options.values[key] = std::to_string(v);
        break;
      }
      case K::kString:
        out.options.values[key] = optarg ? optarg : "";
        break;
    }
  }
  std::vector<std::string> positional;
  // By now getopt_long has moved the non-option words behind the options, keeping their order, so
  // they start at optind even when options followed them.
  for (int i = optind; i < argc; i++) positional.push_back(argv[static_cast<size_t>(i)]);
  const size_t want = spec->operands.size() + 1;
  // The exact count also guarantees at least one word, which the split into operands and pairing
  // below relies on. probe wants 1, tcp wants 2 + 1 = 3.
  if (positional.size() != want) {
    if (spec->operands.empty()) {
      return base::Err(positional.empty() ? "give the pairing link or config.json path"
                                          : "give exactly one pairing link or config.json path, not " +
                                                std::to_string(positional.size()) + " arguments");
    }
    std::string names;
    for (const char* a : spec->operands) names += std::string(a) + " ";
    return base::Err(cmd + " wants " + names + "and the pairing link or config.json path (" +
                     std::to_string(positional.size()) + " argument" + (positional.size() == 1 ? "" : "s") +
                     " given)");
  }
  out.options.operands.assign(positional.begin(), positional.end() - 1);
  out.options.pairing = positional.back();
  // Options left out take the defaults of the table, the ones the usage
  // shows: the commands read them from here.
  for (const OptionSpec* o : all) {
    // A value that was given stays, even an empty one such as "--name=". The table text is copied
    // unparsed, so caps left out reads "0x7f", while a given one is decimal. Null and "" defaults
    // leave the key absent.
    if (o->kind != K::kFlag && o->def && *o->def && !out.options.values.count(o->name)) {
      out.options.values[o->name] = o->def;
    }
  }
  // Walks the command's own options alone; --to in the common table has a nullptr default too, yet
  // is optional. The first gap in table order is reported, so wake with neither option complains
  // about --ip.
  for (const auto& o : spec->options) {
    bool required = o.kind == K::kString && o.def == nullptr;
    if (required && !out.options.values.count(o.name)) {
      return base::Err(std::string("ombrix-phone ") + cmd + " needs --" + o.name);
    }
  }
  return out;
}

}  // namespace ombrix::phone
