// Masking of secrets and server addresses in text that leaves the machine
// (the exported log report): pairing links, URL credentials and the
// rendezvous servers in use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::base {

// Replaces, in this order:
//  1. pairing links "<scheme>://relay?d=<payload>" (scheme matched without
//     regard to letter case) by "<scheme>://relay?d=<REDACTED>";
//  2. the user-info part of http:// and https:// URLs (any letter case) up
//     to the "@" by "<REDACTED>";
//  3. the default rendezvous host (with any sub-domain, optional scheme,
//     port and path) by "<signal-relay>";
//  4. each text of `server_texts` (URLs, host:port and bare host names of
//     the configured servers), longest first, compared without case, by
//     "<signal-relay>". Empty texts are skipped.
// Pure and linear in the text's length per pattern; never throws.
std::string RedactSensitiveText(std::string_view text, std::string_view link_scheme,
                                std::string_view default_signal_host,
                                const std::vector<std::string>& server_texts);

}  // namespace ombrix::base
