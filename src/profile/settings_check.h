// Checks of the user's texts that end up in the configuration: the relay's
// display name and its custom host. Both travel on: the name into every log
// line and the pairing link, the custom host as an endpoint of every pairing
// link. A refused value comes back with the reason, in the words the user
// sees (console or standard error).
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace ombrix::profile {

inline constexpr size_t kMaxDisplayNameChars = 64;
inline constexpr size_t kMaxCustomHostChars = 253;

// A display name (already trimmed; empty means "keep the stored one" and
// passes): valid UTF-8, no control character (C0, DEL, C1, and the Unicode
// line and paragraph separators: a line break in a name would forge log
// lines), at most 64 code points.
base::Status CheckDisplayName(std::string_view name);

// A custom host (already trimmed; empty clears it and passes): at most 253
// characters, and either an IPv4 or IPv6 literal (IPv6 without brackets,
// zone or port) or a host name of dot-separated labels of 1-63 letters,
// digits and hyphens, no label starting or ending with a hyphen, one
// trailing dot allowed, and a last label that is not all digits (such a
// text is a malformed IPv4 address, not a name).
base::Status CheckCustomHost(std::string_view host);

}  // namespace ombrix::profile
