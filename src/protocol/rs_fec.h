// Reed-Solomon parity over small blocks of downlink media packets (datagram
// type 36): a systematic Cauchy code over GF(2^8), computed with ISA-L on the
// packet path, with a plain table implementation kept as the reference, and
// the phone-side recovery of up to m lost packets of a block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "protocol/fec.h"

namespace ombrix::protocol {

inline constexpr int kRSMaxSources = 16;
inline constexpr int kRSMaxParity = 4;
// Bytes before the coded payload in an RS parity frame.
inline constexpr size_t kRSParityHeaderSize = 10;
// A shard is the 2-byte length prefix followed by the padded payload.
inline constexpr size_t kRSMaxShardSize = kMaxFECPayload + 2;

struct RSFECConfig {
  int SourceCount = 0;          // k
  int ParityCount = 0;          // m
  int KeyframeSourceCount = 0;
  int KeyframeParityCount = 0;
  bool KeyframeBoostActive = false;

  // k > 1 and m > 0, or the keyframe boost with keyframe counts > 1 and > 0.
  bool IsEnabled() const;
  bool operator==(const RSFECConfig&) const = default;
};

// One RS parity frame. `CodedPayload` is a view: from RSFECEncoder::Ingest it
// stays valid until the encoder's next call; from Decode it points into the
// input.
struct RSFECFrame {
  uint16_t GroupID = 0;       // 1..65535
  uint16_t BaseSeq = 0;       // first source; sources are consecutive
  uint8_t SourceCount = 0;    // k, 2..16
  uint8_t ParityCount = 0;    // m, 1..4
  uint8_t ParityIndex = 0;    // 0..m-1
  uint8_t Flags = 0;          // bit 0: block of a video keyframe
  uint16_t CodedLenField = 0; // parity of the sources' length prefixes
  std::span<const uint8_t> CodedPayload;  // parity of the padded bodies

  static constexpr uint8_t kFlagKeyframe = 0x01;

  // Replaces *out with the frame bytes; reuses its capacity.
  void EncodeTo(std::vector<uint8_t>* out) const;
  std::vector<uint8_t> Encode() const;
  // Parses a type-36 plaintext. Rejects a short frame, k outside 2..16,
  // m outside 1..4, an index not below m, group id 0 and a coded payload
  // outside 1..1400 bytes.
  static std::optional<RSFECFrame> Decode(std::span<const uint8_t> data);
};

// Parity of k equal-length source shards into m parity shards of the same
// length, through ISA-L with this code's Cauchy matrix (tables built once per
// (k, m)). k in 2..16 and m in 1..4; anything else leaves the outputs alone
// and returns false.
bool CauchyEncode(int k, int m, size_t len, const uint8_t* const* sources,
                  uint8_t* const* parity);
// The same parity computed byte by byte from the product table; the reference
// the ISA-L path is tested against.
bool CauchyEncodeReference(int k, int m, size_t len, const uint8_t* const* sources,
                           uint8_t* const* parity);

// A packet rebuilt by RecoverRSBlock.
struct RSRecoveredPacket {
  int Index = 0;        // position in the block, 0..k-1
  uint16_t Seq = 0;     // BaseSeq + Index
  std::vector<uint8_t> Payload;
};

// Phone side: `sources` has one entry per source of the block (position i is
// sequence BaseSeq + i), each the received console payload or nullopt when
// lost; `parity` holds the received parity frames of that block. Rebuilds
// every lost source when no more are lost than parity frames arrived. Fails
// when the frames disagree with each other or with `sources`, or when too
// few parity frames are present.
base::Result<std::vector<RSRecoveredPacket>> RecoverRSBlock(
    std::span<const std::optional<std::span<const uint8_t>>> sources,
    std::span<const RSFECFrame> parity);

class RSFECEncoder {
 public:
  RSFECEncoder();
  RSFECEncoder(const RSFECEncoder&) = delete;
  RSFECEncoder& operator=(const RSFECEncoder&) = delete;

  // Clamps and applies the configuration. A running block keeps its targets
  // until it is flushed; a disabled configuration resets everything.
  void Configure(RSFECConfig config);
  const RSFECConfig& config() const { return config_; }

  // Adds one console payload (without the media header) with its media
  // sequence number; returns the parity frames that became ready (possibly
  // none). The frames and their payload views are valid until the next call
  // on this encoder.
  std::span<const RSFECFrame> Ingest(uint16_t seq, std::span<const uint8_t> payload);

  // Clears the block and all video frame tracking.
  void Reset();

  // Number of packets in the running block (for tests and diagnostics).
  int BufferedCount() const { return count_; }

 private:
  static constexpr int kMaxFramesPerIngest = 2 * kRSMaxParity;

  void ClearBlock();
  bool UpdateKeyframeState(uint16_t frame, int sourceUnits);
  void Flush(int minimum);
  uint16_t TakeGroupID();

  RSFECConfig config_;
  uint16_t nextGroupID_ = 0;
  bool hasExpectedInput_ = false;
  uint16_t expectedInputSeq_ = 0;

  // The running block: shard i holds the length prefix and payload of the
  // i-th buffered packet; sequence numbers are consecutive from seqs_[0].
  std::array<std::array<uint8_t, kRSMaxShardSize>, kRSMaxSources> shards_;
  std::array<uint16_t, kRSMaxSources> seqs_{};
  std::array<uint16_t, kRSMaxSources> lens_{};
  int count_ = 0;
  bool activeBlockIsKeyframe_ = false;
  int activeTargetK_ = 0;
  int activeTargetM_ = 0;

  // Video frame tracking for the keyframe boost.
  double avgVideoFrameUnits_ = 0;
  bool hasLastVideoFrame_ = false;
  uint16_t lastVideoFrameIndex_ = 0;
  int lastVideoFrameSourceUnit_ = 0;
  bool currentVideoIsKeyframe_ = false;

  // Output of one Ingest: up to two flushes of up to m frames each.
  std::array<std::array<uint8_t, kRSMaxShardSize>, kMaxFramesPerIngest> parity_;
  std::array<RSFECFrame, kMaxFramesPerIngest> frames_;
  int frameCount_ = 0;
};

}  // namespace ombrix::protocol
