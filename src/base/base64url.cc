/*
 * Converts between bytes and base64 text for two alphabets that differ in their last two
 * characters. The public functions are thin wrappers: each picks an alphabet, and when encoding
 * also the padding, for the shared Encode and Decode. Both decoders accept text with or without
 * trailing "=".
 */
#include "base/base64url.h"

#include <array>

namespace ombrix::base {
namespace {

constexpr char kURL[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStd[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Encode(std::span<const uint8_t> d, const char* alpha, bool pad) {
  std::string out;
  // Room for one group of four characters per started group of three bytes; without padding
  // slightly less is used.
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = d.size() - i;
  if (rest == 1) {
    // One byte fills two characters: 77 gives the indexes 19 and 16, "TQ", padded to "TQ==".
    uint32_t v = d[i] << 16;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (d[i] << 16) | (d[i + 1] << 8);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> Decode(std::string_view t, const char* alpha) {
  std::array<int8_t, 256> rev;
  rev.fill(-1);
  for (int i = 0; i < 64; i++) rev[static_cast<uint8_t>(alpha[i])] = static_cast<int8_t>(i);
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  // A single left-over character carries 6 bits, too few for a byte. The test works only after the
  // padding is gone.
  if (t.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(t.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : t) {
    int8_t v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // Old bits may run off the top of acc, since fewer than 8 are still unread. For "TQ", 19 * 64
    // + 16 is 1232, and shifting out the 4 spare bits gives 77.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::string Base64URLEncode(std::span<const uint8_t> data) { return Encode(data, kURL, false); }
std::string Base64URLEncode(std::string_view data) {
  return Encode({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, kURL, false);
}
std::optional<std::vector<uint8_t>> Base64URLDecode(std::string_view text) {
  return Decode(text, kURL);
}
std::string Base64StdEncode(std::span<const uint8_t> data) { return Encode(data, kStd, true); }
std::optional<std::vector<uint8_t>> Base64StdDecode(std::string_view text) {
  return Decode(text, kStd);
}

}  // namespace ombrix::base
