// The signal-server setting: the user's text that chooses the rendezvous
// servers. Empty means the default server, "off"/"none"/"disabled" switch
// rendezvous off, anything else is one to four http(s) URLs separated by
// commas or line breaks. One normaliser turns it into the canonical list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrix::profile {

// The default public ntfy-compatible publish/subscribe server.
inline constexpr std::string_view kDefaultSignalURL = "https://ntfy.sh";
inline constexpr std::string_view kDefaultSignalHost = "ntfy.sh";
inline constexpr size_t kMaxSignalURLs = 4;

struct SignalURLs {
  std::vector<std::string> urls;  // canonical, first occurrence kept, at most 4
  bool off = false;               // rendezvous switched off (urls then empty)
};

struct SignalURL {
  std::string joined;  // the canonical URLs joined with "," (no spaces)
  bool off = false;
};

// Error texts: "打洞信令地址格式无效：<parser text>" for a piece that does not
// parse as a URL, "打洞信令地址必须以 http:// 或 https:// 开头，留空使用默认，或填
// off 关闭" for a wrong scheme, an empty host, or nothing usable.
base::Result<SignalURLs> NormalizeSignalURLs(std::string_view text);
base::Result<SignalURL> NormalizeSignalURL(std::string_view text);

// A short text naming the server(s) for status lines: "host[:port][/path]",
// with " (+N)" when more servers follow; empty when nothing is usable.
std::string DisplaySignalHost(std::string_view text);

}  // namespace ombrix::profile
