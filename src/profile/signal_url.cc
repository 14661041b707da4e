/*
 * Turns the user's signalling setting into a list of canonical http or https URLs, an "off" flag
 * or an error, and makes a short form of it for display. NormalizeSignalURLs does the main work:
 * it splits the text, runs each piece through ParseURL, rebuilds it from the parts and drops
 * repeats. NormalizeSignalURL joins that list into one string. DisplaySignalHost parses the
 * canonical URLs again to get host and path, and falls back to the raw text when the list gives it
 * nothing.
 */
#include "profile/signal_url.h"

#include <algorithm>
#include <optional>

#include "base/go_quote.h"
#include "base/strings.h"

namespace ombrix::profile {
namespace {

constexpr const char* kSchemeError =
    "打洞信令地址必须以 http:// 或 https:// 开头，留空使用默认，或填 off 关闭";

// The pieces of a URL, as written (only the scheme is ever rewritten).
struct URLParts {
  std::string scheme;     // as written
  std::string authority;  // userinfo@host:port as written, without "//"
  std::string host;       // host:port, as written (no userinfo)
  std::string hostname;   // host without port and brackets
  std::string path;       // as written, may be empty
  bool has_authority = false;
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks that every "%" starts a two-digit escape; returns the bad escape.
std::optional<std::string> BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // An escape needs two more characters, so "%4" at the end fails just as "%zz" does. The
    // returned text is cut to what is left, at most three characters.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
      return std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
    i += 2;
  }
  return std::nullopt;
}

// A URL parser with the rules of the common URL libraries: control
// characters, the scheme's characters, bracketed IPv6 hosts, numeric ports
// and percent escapes are checked; the error names the text that failed.
base::Result<URLParts> ParseURL(std::string_view raw) {
  auto fail = [&](const std::string& why) -> base::Error {
    return base::Err("parse " + base::GoQuote(raw) + ": " + why);
  };
  // Read as unsigned so that bytes of non-ASCII text, which may be negative as plain char, are not
  // taken for control characters.
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7F) return fail("net/url: invalid control character in URL");
  std::string_view rest = raw;
  // The fragment is checked for bad escapes and then dropped; it reaches no field of the result.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    if (auto bad = BadEscape(rest.substr(h + 1))) return fail("invalid URL escape " + base::GoQuote(*bad));
    rest = rest.substr(0, h);
  }
  URLParts u;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (u.scheme.empty() && !base::StartsWith(rest, "/")) {
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
  }
  if (base::StartsWith(rest, "//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.has_authority = true;
    u.authority = std::string(auth);
    std::string_view host = auth;
    // The last "@" divides userinfo from host, so "a@b@host" has the userinfo "a@b".
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = auth.substr(0, at);
      for (char c : userinfo)
        if (c == '/' || c == '?' || c == '#' || c == '[' || c == ']' || c == ' ' || c == '"' ||
            c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c == '|' || c == '\\' ||
            c == '^')
          return fail("net/url: invalid userinfo");
      host = auth.substr(at + 1);
    }
    std::string_view port;
    std::string_view name = host;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:8080"
    // gives the name "::1" and the port ":8080".
    if (base::StartsWith(host, "[")) {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      name = host.substr(1, close - 1);
      std::string_view after = host.substr(close + 1);
      if (!after.empty() && after[0] != ':')
        return fail("invalid port " + base::GoQuote(after) + " after host");
      port = after;
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon);
    }
    if (!port.empty()) {
      // port still begins with its colon, so the digits start at index 1. A colon with nothing
      // after it passes.
      for (size_t i = 1; i < port.size(); i++)
        if (port[i] < '0' || port[i] > '9')
          return fail("invalid port " + base::GoQuote(port) + " after host");
    }
    for (char c : name)
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '`' || c == '{' || c == '}' ||
          c == '|' || c == '\\' || c == '^')
        return fail("invalid character " + base::GoQuote(std::string(1, c)) + " in host name");
    if (auto bad = BadEscape(name)) return fail("invalid URL escape " + base::GoQuote(*bad));
    u.host = std::string(host);
    u.hostname = std::string(name);
  }
  if (auto bad = BadEscape(rest)) return fail("invalid URL escape " + base::GoQuote(*bad));
  u.path = std::string(rest);
  return u;
}

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// "host" when the path is empty or "/", else "host" + path.
std::string HostAndPath(const URLParts& u) {
  std::string path = TrimTrailingSlashes(u.path);
  return path.empty() ? u.host : u.host + path;
}

bool IsSeparator(char c) { return c == ',' || c == '\n' || c == '\r'; }

// The path as written, except that characters a URL cannot carry literally
// (blanks, non-ASCII bytes, quotes, angle brackets...) are percent-encoded,
// so the canonical text is a valid URL and normalises to itself.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // "%" counts as plain because ParseURL has already checked the escapes; encoding it again
    // would turn "%20" into "%2520" and the text would change on each pass. A literal space
    // becomes "%20".
    bool plain = c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\' &&
                 c != '^' && c != '`' && c != '{' && c != '|' && c != '}';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

base::Result<SignalURLs> NormalizeSignalURLs(std::string_view text) {
  SignalURLs out;
  std::string t = base::Trim(text);
  // Blank text means the default URL, so an empty list with off unset is never returned as a
  // success.
  if (t.empty()) {
    out.urls.emplace_back(kDefaultSignalURL);
    return out;
  }
  std::string lower = base::ToLower(t);
  if (lower == "off" || lower == "none" || lower == "disabled") {
    out.off = true;
    return out;
  }
  size_t start = 0;
  // The limit counts distinct URLs already accepted, so repeats and empty pieces use up no place.
  // Once it is reached, the remaining text is not parsed.
  while (start <= t.size() && out.urls.size() < kMaxSignalURLs) {
    size_t end = start;
    while (end < t.size() && !IsSeparator(t[end])) end++;
    std::string piece = base::Trim(std::string_view(t).substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    base::Result<URLParts> u = ParseURL(piece);
    if (!u.ok()) return base::Err("打洞信令地址格式无效：" + u.error_text());
    std::string scheme = base::ToLower(u->scheme);
    if ((scheme != "http" && scheme != "https") || base::Trim(u->hostname).empty())
      return base::Err(kSchemeError);
    std::string canonical =
        TrimTrailingSlashes(scheme + "://" + u->authority + EscapePath(u->path));
    if (std::find(out.urls.begin(), out.urls.end(), canonical) == out.urls.end())
      out.urls.push_back(std::move(canonical));
  }
  // Reached when the text held nothing but separators, such as ","; that is an error and does not
  // select the default.
  if (out.urls.empty()) return base::Err(kSchemeError);
  return out;
}

// The comma is also a separator on input and cannot occur inside a piece, so the joined text
// splits back into the same list. When the setting is off, joined stays empty.
base::Result<SignalURL> NormalizeSignalURL(std::string_view text) {
  base::Result<SignalURLs> list = NormalizeSignalURLs(text);
  if (!list.ok()) return list.error();
  SignalURL out;
  out.off = list->off;
  for (size_t i = 0; i < list->urls.size(); i++) {
    if (i) out.joined += ',';
    out.joined += list->urls[i];
  }
  return out;
}

// Shows the first host with its path and a count of the others, as in "example.org/x (+1)".
// Userinfo never appears, because host excludes it. Blank text shows the default URL's host.
std::string DisplaySignalHost(std::string_view text) {
  base::Result<SignalURLs> list = NormalizeSignalURLs(text);
  if (list.ok() && !list->urls.empty()) {
    std::vector<std::string> entries;
    for (const std::string& url : list->urls) {
      base::Result<URLParts> u = ParseURL(url);
      if (u.ok() && !u->host.empty()) entries.push_back(HostAndPath(*u));
    }
    if (entries.size() == 1) return entries[0];
    if (entries.size() > 1) return entries[0] + " (+" + std::to_string(entries.size() - 1) + ")";
  }
  base::Result<URLParts> u = ParseURL(base::Trim(text));
  if (u.ok() && !u->host.empty()) return HostAndPath(*u);
  return "";
}

}  // namespace ombrix::profile
