/*
 * Splits URLs into parts and decides from them where a navigation goes. ParseURL is the base: the
 * origin, opener and navigation checks call it and treat a failed parse as a no. Origins are
 * compared as whole strings in the form OriginOf writes, with the port spelled out, so the console
 * origin passed in must have that form too. The functions keep no state.
 */
#include "shell/logic/url_policy.h"

#include <charconv>

#include "base/strings.h"

namespace ombrix::shell {
namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The result 0 stands for "no default" and cannot be mistaken for an explicit port, since ParseURL
// refuses port 0.
uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

}  // namespace

std::optional<ParsedURL> ParseURL(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(text[i], i == 0)) return std::nullopt;
  }
  for (char c : text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters. Browsers read a backslash in http URLs as a slash, so accepting one
    // could yield a different host here than there.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  }
  ParsedURL u;
  u.scheme = base::ToLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // Without "//" the rest is kept unparsed. DecideNavigation relies on this to find the inner URL
  // of a blob: address.
  if (!base::StartsWith(rest, "//")) {
    u.path_and_query = std::string(rest);
    return u;
  }
  u.has_authority = true;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  u.path_and_query = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  // User information before the host is never part of a console address.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host contains colons itself, so its port is looked for only after the closing bracket.
  if (base::StartsWith(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
    }
  }
  if (host.empty() && (u.scheme == "http" || u.scheme == "https")) return std::nullopt;
  u.host = base::ToLower(host);
  u.port = DefaultPort(u.scheme);
  if (!port.empty()) {
    // With at most five digits the value stays below 100000, and the range check below does the
    // rest. Longer forms such as "000080" are refused.
    if (port.size() > 5) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // Comparing p with the end refuses trailing text such as "80x", which from_chars would
    // otherwise read as 80.
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) {
      return std::nullopt;
    }
    u.port = static_cast<uint16_t>(v);
  }
  return u;
}

std::string OriginOf(const ParsedURL& u) {
  return u.scheme + "://" + u.host + ":" + std::to_string(u.port);
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "[::1]") return true;
  // Dotted quad with the first part 127, every part 0..255, no leading zeros.
  auto parts = base::Split(host, '.');
  if (parts.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    const std::string& p = parts[i];
    // Leading zeros are refused because some parsers read them as octal, where "010" is 8.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    unsigned v = 0;
    auto [e, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc() || e != p.data() + p.size() || v > 255) return false;
    if (i == 0 && v != 127) return false;
  }
  return true;
}

bool IsConsoleOrigin(std::string_view url, std::string_view console_origin) {
  if (console_origin.empty()) return false;
  auto u = ParseURL(url);
  if (!u || !u->has_authority || (u->scheme != "http" && u->scheme != "https")) return false;
  return OriginOf(*u) == console_origin;
}

bool IsOpenerScheme(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return false;
  if (u->scheme == "mailto") return true;
  return (u->scheme == "http" || u->scheme == "https") && u->has_authority;
}

// The console check must come before the opener check, because the console's own http address
// would pass both.
NavigationDecision DecideNavigation(std::string_view url, std::string_view console_origin) {
  auto u = ParseURL(url);
  if (!u) return NavigationDecision::kRefuse;
  if (u->scheme == "about") return NavigationDecision::kInside;
  if (u->scheme == "blob") {
    return IsConsoleOrigin(u->path_and_query, console_origin) ? NavigationDecision::kInside
                                                              : NavigationDecision::kRefuse;
  }
  if (IsConsoleOrigin(url, console_origin)) return NavigationDecision::kInside;
  if (IsOpenerScheme(url)) return NavigationDecision::kSystemOpener;
  return NavigationDecision::kRefuse;
}

bool AcceptScriptMessage(bool from_main_frame, std::string_view page_url,
                         std::string_view console_origin) {
  return from_main_frame && IsConsoleOrigin(page_url, console_origin);
}

std::string SafeDownloadName(std::string_view suggested) {
  size_t slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  // Sanitizing comes before the dots are stripped, so a dot uncovered by a removed control
  // character goes too. "../../.bashrc" is cut to ".bashrc" and ends as "bashrc".
  std::string out = base::SanitizeText(suggested, 80);
  while (!out.empty() && (out[0] == '.' || out[0] == ' ')) out.erase(0, 1);
  if (out.empty()) return "Ombrix-export";
  return out;
}

}  // namespace ombrix::shell
