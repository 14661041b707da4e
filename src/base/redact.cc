/*
 * Masks text in successive passes, each working on the output of the one before: regular
 * expressions for links, URL credentials and the default host, then plain case-insensitive search
 * for the configured servers. The server list is trimmed, freed of duplicates and sorted before
 * that last pass.
 */
#include "base/redact.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"

namespace ombrix::base {
namespace {

std::string ReplaceAll(std::string text, const std::string& pattern, std::string_view rewrite) {
  // Byte-wise (Latin-1) matching: the patterns are ASCII, and text with
  // invalid UTF-8 is still scanned to its end.
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) return text;
  RE2::GlobalReplace(&text, re, re2::StringPiece(rewrite.data(), rewrite.size()));
  return text;
}

// Case-insensitive replacement of every occurrence of needle.
std::string ReplaceIgnoreCase(const std::string& text, std::string_view needle,
                              std::string_view with) {
  // An empty needle would be found at every position without moving pos forward, and the loop
  // would never end.
  if (needle.empty()) return text;
  // ToLower changes ASCII letters only and keeps the length, so offsets found in the lowered copy
  // are valid in the original text.
  std::string lower = ToLower(text);
  std::string lneedle = ToLower(needle);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = lower.find(lneedle, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(with);
    pos = hit + lneedle.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

std::string RedactSensitiveText(std::string_view text, std::string_view link_scheme,
                                std::string_view default_signal_host,
                                const std::vector<std::string>& server_texts) {
  std::string out(text);
  if (!link_scheme.empty()) {
    // The payload is base64url; the scheme may be written in any case.
    out = ReplaceAll(std::move(out),
                     "(?i)(" + RE2::QuoteMeta(std::string(link_scheme)) + "://relay\\?d=)[A-Za-z0-9_-]+",
                     "\\1<REDACTED>");
  }
  out = ReplaceAll(std::move(out), "(?i)(https?://)[^/\\s@]+@", "\\1<REDACTED>@");
  // With an empty host the pattern would shrink to optional parts and match ordinary words. The
  // path part stops at white space, a closing bracket or a comma, so the punctuation of the
  // sentence around a URL is kept.
  if (!default_signal_host.empty()) {
    out = ReplaceAll(std::move(out),
                     "(?i)(?:https?://)?[A-Za-z0-9.-]*" +
                         RE2::QuoteMeta(std::string(default_signal_host)) +
                         "(?::[0-9]+)?(?:/[^\\s)\\],]*)?",
                     "<signal-relay>");
  }
  std::vector<std::string> texts;
  for (const std::string& t : server_texts) {
    std::string s = Trim(t);
    if (s.empty()) continue;
    bool dup = false;
    for (const std::string& have : texts) dup = dup || EqualsIgnoreCase(have, s);
    if (!dup) texts.push_back(std::move(s));
  }
  // Longer texts go first because a short one may be part of them: replacing "sig.example.org"
  // first would break up "sig.example.org:8443" and leave the port in the output.
  std::stable_sort(texts.begin(), texts.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& t : texts) out = ReplaceIgnoreCase(out, t, "<signal-relay>");
  return out;
}

}  // namespace ombrix::base
