// The console simulator's stream pattern: video frames of many ~1200-byte
// packets with Remote Play video headers (and periodic keyframes) plus small
// audio packets, each carrying a packet counter and a CLOCK_MONOTONIC time
// stamp so a receiver on the same machine can measure latency and loss.
// The byte layout is documented in README.md beside this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ombrix::consolesim {

struct StreamShape {
  uint64_t bitrate_bps = 8'000'000;  // average over a keyframe period
  int fps = 60;
  size_t packet_bytes = 1200;        // video packet size (the last of a frame may be smaller)
  int keyframe_every = 60;           // a keyframe every n frames (frame 0 is one)
  int keyframe_factor = 3;           // a keyframe is this many times a normal frame
  size_t audio_bytes = 120;
};

inline constexpr size_t kVideoMinBytes = 40;
inline constexpr size_t kAudioMinBytes = 24;
inline constexpr uint16_t kMaxUnitsPerFrame = 2047;  // 11 bits of the unit word

// Bytes of frame n (keyframes larger) so that the average rate over one
// keyframe period is bitrate_bps.
size_t FrameBytes(const StreamShape& s, uint32_t frame_number);
bool IsKeyframe(const StreamShape& s, uint32_t frame_number);

// Appends the packets of one frame. *counter is the per-peer packet counter
// (incremented for every packet, starting wherever the caller is).
// oversize_bytes > 0 adds one more video packet of that size at the end.
void BuildFrame(const StreamShape& s, uint32_t frame_number, uint64_t mono_ns, uint64_t* counter,
                size_t oversize_bytes, std::vector<std::vector<uint8_t>>* out);
std::vector<uint8_t> BuildAudio(const StreamShape& s, uint16_t audio_seq, uint64_t mono_ns,
                                uint64_t* counter);

// What a receiver reads back from a simulator packet.
struct SimPacketInfo {
  bool video = false;
  bool keyframe = false;
  uint64_t counter = 0;
  uint64_t mono_ns = 0;       // sender's CLOCK_MONOTONIC at build time
  uint32_t frame_number = 0;  // video only
  uint16_t unit_index = 0;    // video only
  uint16_t units = 0;         // video only
  uint16_t audio_seq = 0;     // audio only
};
std::optional<SimPacketInfo> DecodeSimPacket(std::span<const uint8_t> p);

// CLOCK_MONOTONIC in nanoseconds.
uint64_t MonotonicNs();

}  // namespace ombrix::consolesim
