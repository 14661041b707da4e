/*
 * Parses command-line flags into variables the caller owns, with the syntax and number rules of
 * Go's flag package. Registering a flag writes its default into the target and keeps an untyped
 * pointer to it, so targets must outlive parsing. Parse converts values through Set, notes
 * accepted names for IsSet, and keeps the arguments after the flags in rest_. Usage text comes
 * from the same table and is appended to diag on an error or a help request.
 */
#include "core/flags.h"

#include <limits>

#include "base/go_quote.h"

namespace ombrix::core {
namespace {

constexpr char kParseError[] = "parse error";
constexpr char kRangeError[] = "value out of range";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether "_" separators in s (sign already removed) sit only between
// digits or after a base prefix.
bool UnderscoreOK(std::string_view s) {
  // Holds the kind of the last character: '^' at the start, '0' for a digit or base prefix, '_'
  // for a separator, '!' for anything else. "1_000" and "0x_1f" pass; "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned magnitude with base 0 (prefix rules) or a fixed base 10.
// Returns false with *range set on overflow, false without it on bad syntax.
bool ParseMagnitude(std::string_view s, bool base0, uint64_t* out, bool* range) {
  *range = false;
  if (s.empty()) return false;
  std::string_view s0 = s;
  unsigned base = 10;
  if (base0 && s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" falls to the octal branch, where
    // 'x' is no valid digit and is refused.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A plain leading zero means octal: "017" gives 15. For "0" nothing is left to loop over and
      // n stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The smallest n whose product with base no longer fits. For base 10 it is 1844674407370955162,
  // since ten times that exceeds 18446744073709551615.
  const uint64_t cutoff = max / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Letters map to 10 through 35 whatever the base; the check against base below refuses those
      // too large, such as 'g' (16) in hexadecimal.
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    if (n >= cutoff) {
      *range = true;
      return false;
    }
    n *= base;
    uint64_t n1 = n + d;
    // The product can fit while the sum wraps: 18446744073709551610 plus 6 becomes 0, which is
    // less than n.
    if (n1 < n) {
      *range = true;
      return false;
    }
    n = n1;
  }
  // Checked on s0, which still has its prefix, because a separator directly after "0x" is allowed.
  if (underscores && !UnderscoreOK(s0)) return false;
  *out = n;
  return true;
}

base::Result<int64_t> ParseSigned(std::string_view s, bool base0) {
  if (s.empty()) return base::Err(kParseError);
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  bool range = false;
  // Just one sign was removed, so "+-5" fails here on the '-', and a lone "-" fails as empty.
  if (!ParseMagnitude(s, base0, &un, &range)) return base::Err(range ? kRangeError : kParseError);
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) return base::Err(kRangeError);
  if (neg && un > cutoff) return base::Err(kRangeError);
  // The negative side reaches one further than the positive. A magnitude of 2^63 has no positive
  // int64_t to negate, so the minimum is returned directly.
  if (neg) return un == cutoff ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(un);
  return static_cast<int64_t>(un);
}

}  // namespace

base::Result<int64_t> ParseGoInt(std::string_view s) { return ParseSigned(s, true); }
base::Result<int64_t> ParseGoDecimal(std::string_view s) { return ParseSigned(s, false); }

base::Result<bool> ParseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return base::Err(kParseError);
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::kBool, std::move(usage), def ? "true" : "false", target};
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::kInt, std::move(usage), std::to_string(def), target};
}

void FlagSet::String(const std::string& name, std::string* target, std::string def,
                     std::string usage) {
  *target = def;
  // def may be moved now because the target already received its copy.
  flags_[name] = Flag{Kind::kString, std::move(usage), std::move(def), target};
}

// Converts before it assigns, so a refused value leaves the target as it was.
base::Status FlagSet::Set(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::kBool: {
      base::Result<bool> b = ParseGoBool(value);
      if (!b.ok()) return b.error();
      *static_cast<bool*>(f.target) = *b;
      return base::OkStatus();
    }
    case Kind::kInt: {
      base::Result<int64_t> n = ParseGoInt(value);
      if (!n.ok()) return n.error();
      *static_cast<int64_t*>(f.target) = *n;
      return base::OkStatus();
    }
    case Kind::kString:
      *static_cast<std::string*>(f.target) = std::string(value);
      return base::OkStatus();
  }
  return base::OkStatus();
}

// Targets are written as the loop goes: when a later argument fails, flags before it keep their
// new values.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* diag) {
  auto fail = [&](const std::string& msg) {
    diag->append(msg).append("\n").append(Usage());
    return Outcome::kError;
  };
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // The first argument that is not a flag ends parsing, and a lone "-" counts as one.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    i++;
    bool has_value = false;
    std::string value;
    // Splits at the first '=': "-a=b=c" gives the value "b=c", and "-a=" gives an empty value that
    // still counts as given.
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only for unregistered names, so a program can define its own help or h flag.
      if (name == "help" || name == "h") {
        diag->append(Usage());
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: in "-x false" x becomes true and "false" ends the
    // flags.
    if (f.kind == Kind::kBool) {
      if (has_value) {
        base::Status st = Set(f, value);
        if (!st.ok())
          return fail("invalid boolean value " + base::GoQuote(value) + " for -" + name + ": " +
                      st.error_text());
      } else {
        *static_cast<bool*>(f.target) = true;
      }
    } else {
      if (!has_value && i < args.size()) {
        has_value = true;
        // The next argument is taken even when it starts with '-', so a negative number works as a
        // value.
        value = args[i++];
      }
      if (!has_value) return fail("flag needs an argument: -" + name);
      base::Status st = Set(f, value);
      if (!st.ok())
        return fail("invalid value " + base::GoQuote(value) + " for flag -" + name + ": " +
                    st.error_text());
    }
    // Recorded only after the value was accepted; when a flag is repeated, the last value stays.
    given_.push_back(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

bool FlagSet::IsSet(const std::string& name) const {
  for (const std::string& g : given_)
    if (g == name) return true;
  return false;
}

std::string FlagSet::Usage() const { return "Usage of " + program_ + ":\n" + DefaultsText(); }

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Kind::kInt) line += " int";
    if (f.kind == Kind::kString) line += " string";
    // Four characters is "  -x", a one-letter boolean, whose usage fits on the same line after a
    // tab.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : f.usage) {
      if (c == '\n')
        line += "\n    \t";
      else
        line += c;
    }
    switch (f.kind) {
      case Kind::kBool:
        // Defaults of false, 0 and the empty string are left out of the text.
        if (f.def_text != "false") line += " (default " + f.def_text + ")";
        break;
      case Kind::kInt:
        if (f.def_text != "0") line += " (default " + f.def_text + ")";
        break;
      case Kind::kString:
        if (!f.def_text.empty()) line += " (default " + base::GoQuote(f.def_text) + ")";
        break;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace ombrix::core
