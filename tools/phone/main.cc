// ombrix-phone: a phone-side client for checking a relay by hand and for the
// end-to-end tests. Usage: ombrix-phone <command> [options] <link | config.json>
#include <cstdio>
#include <string>
#include <vector>

#include "phone/commands.h"
#include "phone/options.h"

int main(int argc, char** argv) {
  using namespace ombrix::phone;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ParsePhoneArgs(args);
  if (!parsed.ok()) {
    std::fprintf(stderr, "ombrix-phone: %s\n\n", parsed.error_text().c_str());
    const CommandSpec* c = args.empty() ? nullptr : FindCommand(args[0]);
    std::fputs((c ? CommandUsage(*c) : PhoneUsage()).c_str(), stderr);
    return 2;
  }
  if (parsed->help) {
    const CommandSpec* c = FindCommand(parsed->command);
    std::fputs((c ? CommandUsage(*c) : PhoneUsage()).c_str(), stdout);
    return 0;
  }
  auto it = kCommands.find(parsed->command);
  if (it == kCommands.end()) {
    std::fprintf(stderr, "ombrix-phone: unknown command %s\n", parsed->command.c_str());
    return 2;
  }
  return it->second(parsed->options);
}
