/*
 * Sorts console packets into downlink classes by length and a few header bits, after the mode text
 * has been mapped to one of three rule sets. It keeps no state, so each packet is judged alone.
 */
#include "protocol/classify.h"

#include <string>

#include "base/strings.h"

namespace ombrix::protocol {

StreamClassifierMode ParseStreamClassifierMode(std::string_view mode) {
  const std::string m = base::ToLower(base::TrimView(mode));
  if (m == "raw" || m == "udp" || m == "generic") return StreamClassifierMode::kRaw;
  if (m == "apollo" || m == "sunshine" || m == "moonlight") return StreamClassifierMode::kRTP;
  return StreamClassifierMode::kRemotePlay;
}

DownlinkClass ClassifyDownlinkWithMode(std::span<const uint8_t> p, StreamClassifierMode mode) {
  const size_t n = p.size();
  switch (mode) {
    case StreamClassifierMode::kRTP:
      // Also keeps an empty packet away from the p[0] read below.
      if (n <= 64) return DownlinkClass::kControl;
      // Top two bits 10: an RTP version 2 header; small ones are audio.
      if ((p[0] & 0xC0) == 0x80 && n <= 512) return DownlinkClass::kAudio;
      return DownlinkClass::kVideo;
    case StreamClassifierMode::kRaw:
      return n > 96 ? DownlinkClass::kVideo : DownlinkClass::kControl;
    case StreamClassifierMode::kRemotePlay:
      break;
  }
  if (n == 0) return DownlinkClass::kControl;
  const uint8_t kind = p[0] & 0x0F;
  if (kind == 2 && n >= 24) return DownlinkClass::kVideo;
  if (kind == 3 && n >= 20) {
    // Flag 0x10 moves the marker from byte 19 to 22. A flagged packet of 22 bytes ends at byte 21,
    // so it stays plain audio.
    const size_t marker = (p[0] & 0x10) ? 22 : 19;
    if (n > marker && p[marker] == 2) return DownlinkClass::kAudioMarker;
    return DownlinkClass::kAudio;
  }
  return DownlinkClass::kControl;
}

}  // namespace ombrix::protocol
