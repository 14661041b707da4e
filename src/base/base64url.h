// base64url without padding (RFC 4648 §5); decoding accepts trailing "=".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::base {

std::string Base64URLEncode(std::span<const uint8_t> data);
std::string Base64URLEncode(std::string_view data);
// Returns nullopt for any character outside the alphabet or an impossible length.
std::optional<std::vector<uint8_t>> Base64URLDecode(std::string_view text);
// Standard alphabet with padding (RFC 4648 §4).
std::string Base64StdEncode(std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> Base64StdDecode(std::string_view text);

}  // namespace ombrix::base
