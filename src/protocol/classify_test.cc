/*
 * Pins the mode names and the size and header limits of the packet classifier with two tables.
 * Packets are built by a helper that fills in only the bytes the rules read, and most limits are
 * tried on both sides, such as 64 and 65 bytes.
 */
#include "protocol/classify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrix::protocol {
namespace {

using Bytes = std::vector<uint8_t>;
using M = StreamClassifierMode;
using C = DownlinkClass;

// Names match as a whole: blanks at the ends and letter case are ignored, but "moon light" and
// "rawx" fall back to the default mode instead of failing.
TEST(ParseStreamClassifierModeTest, TrimsAndLowerCases) {
  struct Case {
    const char* text;
    M mode;
  };
  const Case cases[] = {
      {"", M::kRemotePlay},          {"ps5", M::kRemotePlay},   {"remoteplay", M::kRemotePlay},
      {"raw", M::kRaw},              {"UDP", M::kRaw},          {" generic\t", M::kRaw},
      {"apollo", M::kRTP},           {"Sunshine", M::kRTP},     {"  Moonlight  ", M::kRTP},
      {"moon light", M::kRemotePlay}, {"rawx", M::kRemotePlay},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStreamClassifierMode(c.text), c.mode) << c.text;
}

// A console packet of n bytes with byte 0 = first and, when it fits, the
// byte at `at` set to `value`.
Bytes Packet(size_t n, uint8_t first, size_t at = 0, uint8_t value = 0) {
  // The rest stays zero, so a case cannot hit the marker value 2 by accident.
  Bytes p(n, 0);
  if (n > 0) p[0] = first;
  // An `at` of 0 means no second byte, and one past the end is ignored, so byte 0 can be set
  // through `first` alone.
  if (at > 0 && at < n) p[at] = value;
  return p;
}

// Each row depends on the mode as well as the bytes: 0x02 marks video for Remote Play from 24
// bytes on, yet the raw row with 96 such bytes is control because only size counts there.
TEST(ClassifyDownlinkWithModeTest, Table) {
  struct Case {
    const char* name;
    M mode;
    Bytes packet;
    C want;
  };
  const Case cases[] = {
      // Remote Play stream packets: kind in the low 4 bits of byte 0.
      {"empty", M::kRemotePlay, {}, C::kControl},
      {"video 23 bytes", M::kRemotePlay, Packet(23, 0x02), C::kControl},
      {"video 24 bytes", M::kRemotePlay, Packet(24, 0x02), C::kVideo},
      {"video, high bits ignored", M::kRemotePlay, Packet(1400, 0xE2), C::kVideo},
      {"audio 19 bytes", M::kRemotePlay, Packet(19, 0x03, 18, 2), C::kControl},
      {"audio 20 bytes, byte 19 = 2", M::kRemotePlay, Packet(20, 0x03, 19, 2), C::kAudioMarker},
      {"audio 20 bytes, byte 19 = 1", M::kRemotePlay, Packet(20, 0x03, 19, 1), C::kAudio},
      {"audio ext, 22 bytes", M::kRemotePlay, Packet(22, 0x13, 19, 2), C::kAudio},
      {"audio ext, byte 22 = 2", M::kRemotePlay, Packet(23, 0x13, 22, 2), C::kAudioMarker},
      {"audio ext ignores byte 19", M::kRemotePlay, Packet(200, 0x13, 19, 2), C::kAudio},
      {"other kind", M::kRemotePlay, Packet(1000, 0x05), C::kControl},
      // RTP hosts.
      {"rtp 64 bytes", M::kRTP, Packet(64, 0x80), C::kControl},
      {"rtp 65 bytes", M::kRTP, Packet(65, 0x80), C::kAudio},
      {"rtp 300 bytes", M::kRTP, Packet(300, 0x80), C::kAudio},
      {"rtp 512 bytes", M::kRTP, Packet(512, 0xBF), C::kAudio},
      {"rtp 513 bytes", M::kRTP, Packet(513, 0x80), C::kVideo},
      {"rtp 600 bytes", M::kRTP, Packet(600, 0x80), C::kVideo},
      {"not rtp v2 (bits 11)", M::kRTP, Packet(300, 0xC0), C::kVideo},
      {"not rtp v2 (bits 01)", M::kRTP, Packet(300, 0x40), C::kVideo},
      // Raw UDP: by size only.
      {"raw 96 bytes", M::kRaw, Packet(96, 0x02), C::kControl},
      {"raw 97 bytes", M::kRaw, Packet(97, 0x03), C::kVideo},
      {"raw empty", M::kRaw, {}, C::kControl},
  };
  for (const auto& c : cases) {
    // A non-fatal check, so one wrong row does not hide the others; the name tells which row
    // failed.
    EXPECT_EQ(ClassifyDownlinkWithMode(c.packet, c.mode), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ombrix::protocol
