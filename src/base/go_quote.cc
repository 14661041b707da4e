/*
 * Turns arbitrary bytes into a quoted, escaped ASCII-delimited string. GoQuote walks the input one
 * decoded code point at a time and sends each to one of three ends: copied as it is, a short
 * backslash escape, or a numeric escape. Bytes that do not decode are escaped singly, so no input
 * is rejected or dropped.
 */
#include "base/go_quote.h"

#include <cstdint>

#include "base/strings.h"

namespace ombrix::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Non-ASCII code points that are not printed as they are: C1 controls,
// spaces other than U+0020, invisible format characters, line/paragraph
// separators, private use and non-characters.
bool IsPrintableNonASCII(uint32_t r) {
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x8E2, 0x8E2},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
      {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF},
      {0xF0000, 0x10FFFF},
  };
  for (const Range& h : kHidden)
    if (r >= h.lo && r <= h.hi) return false;
  return true;
}

// The first byte carries the length mark and the top bits, each later byte six more bits. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void AppendUTF8(std::string* out, uint32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

void AppendHexByte(std::string* out, uint8_t b) {
  out->append("\\x");
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 0xF]);
}

}  // namespace

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = DecodeUTF8At(s, i, &r);
    // Only one byte is consumed on a decoding failure, so the next byte gets its own chance to
    // start a valid sequence.
    if (n == 0) {
      AppendHexByte(&out, static_cast<uint8_t>(s[i]));
      i += 1;
      continue;
    }
    i += n;
    // Must come before the printable test, since both characters lie in 0x20 to 0x7E and would
    // otherwise be copied without a backslash.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if ((r >= 0x20 && r < 0x7F) || (r >= 0x80 && IsPrintableNonASCII(r))) {
      AppendUTF8(&out, r);
      continue;
    }
    // The continue statements here belong to the for loop, not the switch, so a matched control
    // skips the numeric escapes below.
    switch (r) {
      case '\a': out.append("\\a"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\v': out.append("\\v"); continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      AppendHexByte(&out, static_cast<uint8_t>(r));
    } else if (r < 0x10000) {
      out.append("\\u");
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
    } else {
      out.append("\\U");
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace ombrix::base
