// The subcommands of ombrix-phone, one function each.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace ombrix::phone {

struct CommonOptions {
  std::string pairing;
  std::vector<std::string> operands;  // the command's operands, in order
  bool json = false;
  std::map<std::string, std::string> values;  // --key value
  std::map<std::string, std::string> flags;   // --flag
  std::string Get(const std::string& k, const std::string& def) const {
    auto it = values.find(k);
    return it == values.end() ? def : it->second;
  }
  long GetInt(const std::string& k, long def) const;
  bool Flag(const std::string& k) const { return flags.count(k) != 0; }
};

int StreamCommand(const CommonOptions& o);
int TCPCommand(const CommonOptions& o);  // phone/bridge.cc
int UDPCommand(const CommonOptions& o);

// A JSON line's start: {"type": type}. WithType puts "type" in front of an
// object's keys, or wraps any other value as {"type": type, type: value}.
base::OrderedJson Typed(const char* type);
base::OrderedJson WithType(const char* type, const base::OrderedJson& body);

using CommandFn = std::function<int(const CommonOptions&)>;
extern const std::map<std::string, CommandFn> kCommands;

}  // namespace ombrix::phone
