// The command line of ombrix-phone: one table of options per command, with
// their real defaults, parsed with getopt_long (options may come before or
// after the pairing argument). Unknown options, missing values and numbers
// out of range are errors; the usage texts are built from the same table.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "phone/commands.h"

namespace ombrix::phone {

struct OptionSpec {
  enum class Kind { kFlag, kInt, kString };
  const char* name;  // without dashes
  Kind kind;
  const char* meta;  // value placeholder in the usage ("MS", "N", ...)
  // The default as the usage shows it ("" = none shown); nullptr marks a
  // command's required value (a string option without a default).
  const char* def;
  const char* help;
  long long min = 0, max = 0;  // kInt only
};

struct CommandSpec {
  const char* name;
  const char* summary;
  std::vector<OptionSpec> options;  // the command's own, after the common ones
  // Operands the command takes before the pairing argument, by their usage
  // names ("LOCALPORT", "HOST:PORT"); they land in CommonOptions::operands.
  std::vector<const char*> operands = {};
};

// Options every command takes.
const std::vector<OptionSpec>& CommonOptionSpecs();
const std::vector<CommandSpec>& CommandSpecs();
const CommandSpec* FindCommand(const std::string& name);

struct ParsedArgs {
  std::string command;
  bool help = false;  // print the usage (of the command, when one was named)
  CommonOptions options;
};

// args without the program name: <command> [options] <pairing link | config.json>.
// Errors say what is wrong in one line ("unknown option --foo for ping", ...).
base::Result<ParsedArgs> ParsePhoneArgs(const std::vector<std::string>& args);

// The overall usage (commands and common options), and one command's.
std::string PhoneUsage();
std::string CommandUsage(const CommandSpec& c);

}  // namespace ombrix::phone
