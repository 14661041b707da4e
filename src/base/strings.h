// Small string helpers shared by every module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::base {

std::string_view TrimView(std::string_view s);  // ASCII white space
std::string Trim(std::string_view s);
std::string ToLower(std::string_view s);  // ASCII only
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char sep);
// 1/true/yes/on and 0/false/no/off, case-insensitive, after trimming.
std::optional<bool> ParseBoolText(std::string_view s);
// Decodes the UTF-8 sequence that starts at s[i] (i < s.size()): its length
// in bytes with the code point in *cp, or 0 when the byte at i does not start
// a valid sequence (overlong forms, surrogates, code points above U+10FFFF
// and cut-off sequences are invalid).
size_t DecodeUTF8At(std::string_view s, size_t i, uint32_t* cp);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string RepairUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);
// Number of Unicode code points of valid UTF-8 text.
size_t CodePointCount(std::string_view s);
// The first n code points of valid UTF-8 text.
std::string TruncateCodePoints(std::string_view s, size_t n);
// Text fit for logs and JSON from an outside source: invalid UTF-8 repaired,
// control characters (C0, DEL, C1) removed, cut to at most max_code_points.
std::string SanitizeText(std::string_view s, size_t max_code_points);

}  // namespace ombrix::base
