// XOR parity over interleaved groups of downlink media packets, the XOR parity
// frame (datagram type 34) and the phone-side repair of one loss per group.
// Used only by a session's downlink task, so nothing here locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ombrix::protocol {

// Largest console payload that parity ever covers.
inline constexpr size_t kMaxFECPayload = 1400;
// Bytes before the XOR payload in an XOR parity frame.
inline constexpr size_t kXORParityHeaderSize = 6;

struct FECConfig {
  int GroupSize = 0;  // packets per group; 0 = off, else 2..16
  int Stride = 1;     // interleaved lanes, 1..4
  bool operator==(const FECConfig&) const = default;
};

// One XOR parity frame. `Payload` is a view: from FECEncoder::Ingest it stays
// valid until the encoder's next call; from Decode it points into the input.
struct XORParityFrame {
  uint16_t BaseSeq = 0;     // media sequence number of the first covered packet
  uint8_t Count = 0;        // covered packets
  uint8_t Stride = 1;       // covered: BaseSeq + j * Stride, j < Count
  uint16_t LengthXor = 0;   // XOR of the covered payloads' lengths
  std::span<const uint8_t> Payload;  // XOR of the payloads, zero-padded to the longest

  // Sequence number of covered packet j (wraps at 16 bits).
  uint16_t CoveredSeq(int j) const {
    return static_cast<uint16_t>(BaseSeq + j * Stride);
  }
  // Replaces *out with the frame bytes; reuses its capacity.
  void EncodeTo(std::vector<uint8_t>* out) const;
  std::vector<uint8_t> Encode() const;
  // Parses a type-34 plaintext. Rejects lengths that do not fit, a count
  // outside 2..16, a stride outside 1..4 and a payload outside 1..1400 bytes.
  static std::optional<XORParityFrame> Decode(std::span<const uint8_t> data);
};

// Phone side: rebuilds the single missing packet of a group from the parity
// and the other Count - 1 received payloads (in any order). Fails when the
// number of payloads is not Count - 1 or the lengths are inconsistent.
std::optional<std::vector<uint8_t>> RecoverXORLoss(
    const XORParityFrame& parity, std::span<const std::span<const uint8_t>> received);

class FECEncoder {
 public:
  FECEncoder();
  FECEncoder(const FECEncoder&) = delete;
  FECEncoder& operator=(const FECEncoder&) = delete;

  // Clamps and applies the configuration; a change rebuilds the lanes.
  void Configure(FECConfig config);
  const FECConfig& config() const { return config_; }

  // Adds one console payload (without the media header) with its media
  // sequence number. Returns a parity frame when a group completes; its
  // payload view is valid until the next call on this encoder.
  std::optional<XORParityFrame> Ingest(uint16_t seq, std::span<const uint8_t> payload);

  // Abandons every partial group and expects nothing.
  void Reset();

 private:
  struct Lane {
    bool active = false;
    uint16_t baseSeq = 0;
    uint16_t expectedSeq = 0;
    int count = 0;
    uint16_t xorLen = 0;
    std::vector<uint8_t> xorBuf;  // capacity kMaxFECPayload, never reallocated
  };
  static constexpr int kMaxStride = 4;

  void RebuildLanes();

  FECConfig config_;
  std::array<Lane, kMaxStride> lanes_;
  int laneCount_ = 1;
  int nextLane_ = 0;
  bool hasExpectedInput_ = false;
  uint16_t expectedInputSeq_ = 0;
  std::vector<uint8_t> out_;  // the last parity handed out
};

}  // namespace ombrix::protocol
