/*
 * Generates synthetic video and audio datagrams and reads their headers back. FrameBytes turns a
 * bitrate into a size per frame, BuildFrame cuts that size into packets, and DecodeSimPacket
 * recovers the fields that the builders stored. Builders and decoder rely on the same fixed byte
 * offsets, so a layout change must be made on both sides. The only state carried between calls is
 * the caller's packet counter.
 */
#include "console_sim/stream.h"

#include <time.h>

#include <algorithm>

#include "base/bytes.h"

namespace ombrix::consolesim {

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A keyframe_every of zero or less turns keyframes off, and the test also guards the modulo. With
// 60, frames 0, 60 and 120 are keyframes.
bool IsKeyframe(const StreamShape& s, uint32_t frame_number) {
  return s.keyframe_every > 0 && frame_number % static_cast<uint32_t>(s.keyframe_every) == 0;
}

size_t FrameBytes(const StreamShape& s, uint32_t frame_number) {
  int fps = std::max(s.fps, 1);
  int period = std::max(s.keyframe_every, 1);
  int factor = std::max(s.keyframe_factor, 1);
  // period frames carry period - 1 + factor normal frames' worth of bytes.
  double per_frame = static_cast<double>(s.bitrate_bps) / 8.0 / fps;
  // With the defaults, 8 Mbit/s at 60 fps averages 16,667 bytes a frame; a normal frame then gets
  // 16,667 * 60 / 62 = 16,129 and the keyframe three times that, 48,387.
  double normal = s.keyframe_every > 0 ? per_frame * period / (period - 1 + factor) : per_frame;
  double bytes = IsKeyframe(s, frame_number) ? normal * factor : normal;
  // The same limits as in BuildFrame, so a frame never needs more than kMaxUnitsPerFrame packets.
  size_t max_bytes = std::max(s.packet_bytes, kVideoMinBytes) * kMaxUnitsPerFrame;
  return std::clamp<size_t>(static_cast<size_t>(bytes), kVideoMinBytes, max_bytes);
}

namespace {

void Fill(std::vector<uint8_t>& p, size_t from, uint64_t seed) {
  for (size_t i = from; i < p.size(); i++) p[i] = static_cast<uint8_t>(seed + i);
}

std::vector<uint8_t> VideoPacket(size_t size, bool key, uint32_t frame, uint16_t unit,
                                 uint16_t units, uint64_t counter, uint64_t mono_ns) {
  std::vector<uint8_t> p(std::max(size, kVideoMinBytes), 0);
  p[0] = 0x02;  // kind 2 = video, no header extension
  p[1] = key ? 0x01 : 0x00;
  base::PutU16(&p[3], static_cast<uint16_t>(frame));
  // Unit index in the top 11 bits, units - 1 in the next 11, the low 10 left zero. Storing the
  // count less one lets 2047 units plus the oversize one (2048) still fit.
  uint32_t word = (uint32_t{unit} << 21) | (uint32_t{static_cast<uint16_t>(units - 1)} << 10);
  base::PutU32(&p[5], word);
  base::PutU64(&p[9], counter);
  base::PutU64(&p[17], mono_ns);
  // Offset 3 keeps only the low 16 bits of the frame number; this full copy is the one
  // DecodeSimPacket reads.
  base::PutU32(&p[25], frame);
  Fill(p, 29, counter);
  return p;
}

}  // namespace

void BuildFrame(const StreamShape& s, uint32_t frame_number, uint64_t mono_ns, uint64_t* counter,
                size_t oversize_bytes, std::vector<std::vector<uint8_t>>* out) {
  size_t pkt = std::max(s.packet_bytes, kVideoMinBytes);
  size_t total = FrameBytes(s, frame_number);
  // Rounds up: 16,129 bytes at 1200 give 14 packets, 13 full ones and a last one of 529.
  size_t n = (total + pkt - 1) / pkt;
  n = std::clamp<size_t>(n, 1, kMaxUnitsPerFrame);
  bool key = IsKeyframe(s, frame_number);
  uint16_t units = static_cast<uint16_t>(n + (oversize_bytes > 0 ? 1 : 0));
  size_t left = total;
  for (size_t u = 0; u < n; u++) {
    size_t size = std::min(left, pkt);
    // A tail shorter than the header is padded, so a frame may slightly exceed total; left then
    // stops at zero instead of wrapping.
    if (size < kVideoMinBytes) size = kVideoMinBytes;
    left = left > size ? left - size : 0;
    out->push_back(VideoPacket(size, key, frame_number, static_cast<uint16_t>(u), units,
                               ++*counter, mono_ns));
  }
  if (oversize_bytes > 0) {
    out->push_back(VideoPacket(oversize_bytes, key, frame_number, static_cast<uint16_t>(n), units,
                               ++*counter, mono_ns));
  }
}

std::vector<uint8_t> BuildAudio(const StreamShape& s, uint16_t audio_seq, uint64_t mono_ns,
                                uint64_t* counter) {
  std::vector<uint8_t> p(std::max(s.audio_bytes, kAudioMinBytes), 0);
  p[0] = 0x03;  // kind 3 = audio, no header extension: marker at offset 19
  uint64_t c = ++*counter;
  base::PutU64(&p[1], c);
  base::PutU64(&p[9], mono_ns);
  base::PutU16(&p[17], audio_seq);
  p[19] = 1;  // plain audio (2 would mark the urgent audio class)
  Fill(p, 20, c);
  return p;
}

std::optional<SimPacketInfo> DecodeSimPacket(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  SimPacketInfo info;
  if (p[0] == 0x02 && p.size() >= kVideoMinBytes) {
    info.video = true;
    info.keyframe = (p[1] & 0x01) != 0;
    uint32_t word = base::GetU32(&p[5]);
    info.unit_index = static_cast<uint16_t>(word >> 21);
    info.units = static_cast<uint16_t>(((word >> 10) & 0x7FF) + 1);
    info.counter = base::GetU64(&p[9]);
    info.mono_ns = base::GetU64(&p[17]);
    info.frame_number = base::GetU32(&p[25]);
    return info;
  }
  // video stays false here, which is how a caller tells the two kinds apart.
  if (p[0] == 0x03 && p.size() >= kAudioMinBytes) {
    info.counter = base::GetU64(&p[1]);
    info.mono_ns = base::GetU64(&p[9]);
    info.audio_seq = base::GetU16(&p[17]);
    return info;
  }
  return std::nullopt;
}

}  // namespace ombrix::consolesim
