// Classification of console packets on their way to the phone: which
// downlink class (immediate or paced) a packet belongs to, by stream mode.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/downlink_pacer.h"

namespace ombrix::protocol {

enum class StreamClassifierMode : uint8_t {
  kRemotePlay = 0,  // PlayStation Remote Play stream packets (the default)
  kRTP = 1,         // RTP-based game streaming hosts (apollo, sunshine, moonlight)
  kRaw = 2,         // plain UDP (raw, udp, generic): split by size only
};

// The "mode" text of an open stream request, trimmed and lower-cased:
// "raw"/"udp"/"generic" -> kRaw; "apollo"/"sunshine"/"moonlight" -> kRTP;
// anything else, including empty -> kRemotePlay.
StreamClassifierMode ParseStreamClassifierMode(std::string_view mode);

// Gives class 0, 1, 3 or 4 for one console packet.
DownlinkClass ClassifyDownlinkWithMode(std::span<const uint8_t> packet,
                                       StreamClassifierMode mode);

}  // namespace ombrix::protocol
