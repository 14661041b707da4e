// The phone's side of the downlink media path: puts media datagrams back in
// order, repairs losses from XOR or Reed-Solomon parity, asks for what is
// still missing with NACKs, declares the rest lost after a horizon, and
// builds link reports from what it saw.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "protocol/fec.h"
#include "protocol/rs_fec.h"
#include "protocol/wire.h"

namespace ombrix::phone {

enum class Arrival { kOriginal, kRetransmit, kXOR, kRS, kLost };
std::string_view ArrivalName(Arrival a);

struct DeliveredPacket {
  uint64_t seq = 0;  // unwrapped media sequence number
  Arrival how = Arrival::kOriginal;
  std::span<const uint8_t> payload;  // empty when lost
  base::MonoTime firstSeen{};
};

struct MediaCounters {
  uint64_t original = 0;       // media datagrams, first copy
  uint64_t retransmits = 0;    // media datagrams flagged as NACK answers that filled a hole
  uint64_t duplicates = 0;     // copies of a sequence already held
  uint64_t recoveredXOR = 0;
  uint64_t recoveredRS = 0;
  uint64_t lost = 0;
  uint64_t parityXOR = 0;      // type-34 datagrams
  uint64_t parityRS = 0;       // type-36 datagrams
  uint64_t badParity = 0;      // parity that did not decode
  uint64_t nacksSent = 0;      // sequence numbers asked for
  uint64_t bytes = 0;          // payload bytes delivered (any way)
  uint64_t delivered = 0;
};

class MediaReceiver {
 public:
  struct Options {
    // How long a hole waits for parity before it is NACKed, and how long
    // after it first showed before it counts as lost.
    base::Duration nackDelay = std::chrono::milliseconds(15);
    base::Duration nackRepeat = std::chrono::milliseconds(60);
    base::Duration lossHorizon = std::chrono::milliseconds(400);
    bool nack = true;
  };
  explicit MediaReceiver(Options opts) : opts_(opts) {}
  MediaReceiver() : MediaReceiver(Options{}) {}

  void OnMedia(uint16_t seq, uint8_t flags, std::span<const uint8_t> payload, base::MonoTime now);
  void OnXORParity(std::span<const uint8_t> frame, base::MonoTime now);
  void OnRSParity(std::span<const uint8_t> frame, base::MonoTime now);

  // Delivers what is in order, gives up on holes past the horizon.
  void Advance(base::MonoTime now);
  // Sequence numbers to NACK now (at most 48).
  std::vector<uint16_t> DueNacks(base::MonoTime now);
  // A report of what happened since the previous one.
  protocol::LinkReport TakeLinkReport(base::MonoTime now, uint16_t rttMs);

  std::function<void(const DeliveredPacket&)> onDeliver;
  const MediaCounters& counters() const { return counters_; }
  bool started() const { return started_; }
  uint64_t nextToDeliver() const { return next_; }

 private:
  struct Held {
    std::vector<uint8_t> payload;
    Arrival how = Arrival::kOriginal;
    base::MonoTime at{};
  };
  struct Hole {
    base::MonoTime since{};
    std::optional<base::MonoTime> lastNack;
  };
  struct RSGroup {
    uint64_t base = 0;
    int k = 0;
    std::vector<std::vector<uint8_t>> bytes;  // owned copies of the frames
    std::vector<protocol::RSFECFrame> frames;
    base::MonoTime at{};
    bool done = false;
  };

  uint64_t Unwrap(uint16_t seq) const;
  // Records that seq exists: the numbers between the highest so far and it
  // become holes.
  void NoteSeq(uint64_t seq, base::MonoTime now);
  void Insert(uint64_t seq, std::span<const uint8_t> payload, Arrival how, base::MonoTime now);
  // Payload of seq if held or recently delivered.
  std::optional<std::span<const uint8_t>> Find(uint64_t seq) const;
  void TryRS(RSGroup& g, base::MonoTime now);
  void Remember(uint64_t seq, std::span<const uint8_t> payload);

  Options opts_;
  bool started_ = false;
  uint64_t highest_ = 0;  // highest unwrapped seq seen
  uint64_t next_ = 0;     // next seq to deliver
  std::map<uint64_t, Held> held_;
  std::map<uint64_t, Hole> holes_;
  std::map<uint16_t, RSGroup> rsGroups_;
  // Recently delivered payloads, for parity over packets already delivered.
  static constexpr size_t kHistory = 4096;
  std::vector<std::vector<uint8_t>> history_ = std::vector<std::vector<uint8_t>>(kHistory);
  std::vector<uint64_t> historySeq_ = std::vector<uint64_t>(kHistory, UINT64_MAX);
  MediaCounters counters_;
  // Link report window.
  uint64_t reportExpectedBase_ = 0;
  MediaCounters reportBase_;
  uint64_t holesCreated_ = 0;  // sequence numbers that were missing when later ones came
  uint64_t reportHolesBase_ = 0;
  base::MonoTime reportAt_{};
  uint16_t burst_ = 0, longestBurst_ = 0;
};

}  // namespace ombrix::phone
