// The exported log report's masking with the relay's signal settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::relay {

// Masks pairing links, URL credentials, the default rendezvous server and,
// for each signal setting (the user's text and the normalised list in use;
// empty means the default server, "off" and invalid settings add nothing):
// every URL, its host[:port] and its bare host name (loopback names
// excepted), longest first, compared without case.
std::string RedactForExport(std::string_view text, const std::vector<std::string>& settings);

}  // namespace ombrix::relay
