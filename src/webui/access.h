// Request checks of the console server, as pure functions over request
// texts: who may talk to the console (client address, Host header, origin,
// token) and how request parts (query, cookie, path) are read. Every input
// here is outside input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::webui {

// "localhost" in any case or a loopback IP literal, after trimming spaces
// and "[" "]". An empty host is not loopback.
bool IsLoopbackHost(std::string_view host);

// The LAN-mode client filter: the remote address (host, host:port or
// [v6]:port, an IPv6 zone cut off) must be loopback, private (10/8,
// 172.16/12, 192.168/16, fc00::/7) or link-local (169.254/16, fe80::/10).
bool IsClientIPAllowed(std::string_view remote);

// Splits "host:port", "[v6]:port" or "host" (port 0 then). The host comes
// back without brackets. nullopt for malformed text (bad port, stray
// brackets, empty host).
struct HostPort {
  std::string host;
  uint16_t port = 0;
  bool has_port = false;
};
std::optional<HostPort> SplitHostPort(std::string_view text);

// The Host header check against DNS rebinding: the header's host must be
// an IP literal in local_ips, "localhost" (any case) or one of own_names
// (any case), and its port must be `port` (a missing port counts as 80).
bool HostHeaderAllowed(std::string_view host_header, uint16_t port,
                       const std::vector<std::string>& local_ips,
                       const std::vector<std::string>& own_names);

// An Origin header value ("scheme://host[:port]") names the same host and
// port as the Host header. "null" and malformed values do not.
bool OriginMatchesHost(std::string_view origin, std::string_view host_header);

// Constant-time equality: equal length first, then the OR of the XOR of
// every byte pair.
bool TokenMatches(std::string_view given, std::string_view token);

// Percent-decoding ("+" stays "+"); nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s);
// The first value of `name` in a query string (without "?"), decoded;
// "+" is read as a space as forms write it.
std::optional<std::string> QueryParam(std::string_view query, std::string_view name);
// The first cookie of that name in a Cookie header.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);

// The request target split into its decoded path and raw query. nullopt
// when the path does not start with "/", does not decode, or holds a NUL,
// a backslash or a "." / ".." segment (so no form of traversal reaches the
// asset table).
struct Target {
  std::string path;
  std::string query;
};
std::optional<Target> ParseTarget(std::string_view target);

// The content type's media type is application/json (parameters and case
// ignored).
bool IsJSONContentType(std::string_view content_type);

// "<", ">" and "&" in compact JSON text (they only occur inside strings)
// written as \u003c, \u003e and \u0026.
std::string EscapeJSONForHTML(std::string_view json);

// The export file name's platform word: mac -> Mac, nas -> NAS, box -> Box,
// ios -> iOS, linux -> Linux, android -> Android, else Windows.
std::string ExportFilePrefix(std::string_view platform);

}  // namespace ombrix::webui
