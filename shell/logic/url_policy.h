// Which addresses the console window keeps, which go to the system opener,
// and which origin counts as the local console.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::shell {

// The parts of an absolute URL the window's policy looks at. Scheme and host
// are lower case; host keeps IPv6 brackets; port is the explicit port or the
// scheme's default (0 when the scheme has none).
struct ParsedURL {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  std::string path_and_query;  // from the first '/', '?' or '#' after the authority
  bool has_authority = false;  // "scheme://..."
};

// nullopt when the text is not an absolute URL of a form this policy knows.
std::optional<ParsedURL> ParseURL(std::string_view text);

// scheme, host and port of a http(s) URL, e.g. "http://127.0.0.1:41234".
std::string OriginOf(const ParsedURL& u);

// True for 127.0.0.0/8 in dotted form and for [::1]. Names such as
// "localhost" are not taken: what they resolve to is outside the shell.
bool IsLoopbackHost(std::string_view host);

// True only for a http(s) URL whose scheme, host and port equal the console's.
bool IsConsoleOrigin(std::string_view url, std::string_view console_origin);

enum class NavigationDecision {
  kInside,        // load in the window
  kSystemOpener,  // hand to xdg-open, cancel in the window
  kRefuse,        // cancel, open nothing
};

// Navigations in the console window: the console's exact origin, about: and
// blob: URLs of the console's origin stay inside; any other http, https or
// mailto URL (other loopback ports included) goes to the system opener;
// everything else is refused. An empty console origin (no core yet) keeps
// nothing inside but about:.
NavigationDecision DecideNavigation(std::string_view url, std::string_view console_origin);

// True when the URL may be given to the system opener at all.
bool IsOpenerScheme(std::string_view url);

// A script message counts only from the main frame of a page at the
// console's origin.
bool AcceptScriptMessage(bool from_main_frame, std::string_view page_url,
                         std::string_view console_origin);

// The file name a download is saved under: the last path element of the
// suggested name, without control characters or a leading dot, at most 80
// code points; "Ombrix-export" when nothing usable is left.
std::string SafeDownloadName(std::string_view suggested);

}  // namespace ombrix::shell
