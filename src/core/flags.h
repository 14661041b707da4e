// A command-line flag parser with the conventions users of this program
// rely on (the same as Go's standard flag package): "-name" and "--name"
// are the same; a value follows after "=" or as the next argument, except
// for bool flags, which take a value only as "-name=value"; parsing stops
// at the first argument that is not a flag, or after "--"; -h / -help print
// the usage. Messages and the usage text are produced exactly as that
// package prints them, because scripts and the desktop shell read them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrix::core {

// strconv.ParseInt(s, 0, 64): optional sign, then decimal, 0x/0o/0b
// prefixed, or a leading 0 for octal, with "_" separators between digits.
// Errors are "parse error" or "value out of range".
base::Result<int64_t> ParseGoInt(std::string_view s);
// The same with base 10 and no separators (strconv.ParseInt(s, 10, 64)).
base::Result<int64_t> ParseGoDecimal(std::string_view s);
// strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
base::Result<bool> ParseGoBool(std::string_view s);

class FlagSet {
 public:
  enum class Outcome {
    kOk,     // parsed; Args() holds what follows the flags
    kHelp,   // -h or -help: the usage was written; exit status 0
    kError,  // a message and the usage were written; exit status 2
  };

  // program is what the usage line names ("Usage of <program>:").
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag writing into *target, which is set to def at once. The
  // name has no dashes. Targets must outlive Parse.
  void Bool(const std::string& name, bool* target, bool def, std::string usage);
  void Int(const std::string& name, int64_t* target, int64_t def, std::string usage);
  void String(const std::string& name, std::string* target, std::string def, std::string usage);

  // Parses args (without the program name). Everything the parser reports
  // (messages, usage) is appended to *diagnostics, meant for stderr.
  Outcome Parse(const std::vector<std::string>& args, std::string* diagnostics);

  // "Usage of <program>:\n" and one entry per flag in name order.
  std::string Usage() const;
  // Arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool IsSet(const std::string& name) const;

 private:
  enum class Kind { kBool, kInt, kString };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;  // the default as the usage shows it
    void* target;
  };
  base::Status Set(Flag& f, std::string_view value);
  std::string DefaultsText() const;

  std::string program_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the usage lists them
  std::vector<std::string> rest_;
  std::vector<std::string> given_;
};

}  // namespace ombrix::core
