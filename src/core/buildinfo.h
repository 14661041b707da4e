// The build record: version and git provenance fixed when the program is
// built. `ombrix-core --version` prints it; the console reports it.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace ombrix::core {

// The release version; the relay's AppVersion defaults to the same text.
inline constexpr std::string_view kVersion = "3.2.0";

struct Info {
  std::string Version;    // "version"
  std::string GitCommit;  // "git_commit": 40 hexadecimal digits
  std::string GitTag;     // "git_tag", omitted when empty
  std::string TreeState;  // "tree_state": "clean" or "dirty"
  std::string BuildTime;  // "build_time", RFC 3339 UTC, omitted when empty
};

// The record of this binary.
const Info& BuildInfo();

// Keys in the order version, git_commit, git_tag, tree_state, build_time;
// git_tag and build_time left out when empty.
base::OrderedJson InfoToJson(const Info& info);
// One line of compact JSON and a newline: what --version prints.
std::string InfoLine(const Info& info);

}  // namespace ombrix::core
