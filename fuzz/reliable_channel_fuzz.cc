// The reliable channel fed with a script of operations taken from the
// input: data frames (single and in numbered bursts), acks, sends and
// retransmission ticks. Checks the channel's invariants after each step.
//
// Script record: op (1 byte), length (2 bytes, big-endian, cut to what is
// left), then that many bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "protocol/reliable_channel.h"

using ombrix::protocol::kReliableMaxUnackedBytes;
using ombrix::protocol::kReliableMaxUnackedFrames;
using ombrix::protocol::kReliableReassemblyCap;
using ombrix::protocol::kReliableReassemblyTotalCap;
using ombrix::protocol::ReliableChannel;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

uint32_t NextExpected(const std::array<uint8_t, 8>& ack) { return ombrix::base::GetU32(ack.data()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReliableChannel ch;
  auto now = ombrix::base::MonoTime{} + std::chrono::hours(1);
  uint32_t next = 0;  // the channel's next expected seq, as its acks tell
  size_t sent = 0;    // frames produced by Enqueue
  auto receive = [&](std::span<const uint8_t> frame) {
    auto r = ch.Receive(frame);
    Check(r.ok == (frame.size() >= 11));
    if (!r.ok) {
      Check(r.messages.empty());
      return;
    }
    const uint32_t n = NextExpected(r.ack);
    // Delivery moves at most a window's worth past the frame just parked.
    Check(n - next <= 64);
    Check(r.messages.size() <= n - next);
    for (const auto& m : r.messages) Check(m.Body.size() <= kReliableReassemblyCap);
    Check(ch.ReassemblyBytes() <= kReliableReassemblyTotalCap);
    next = n;
    Check(ch.UnackedCount() <= sent);
  };

  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t op = data[pos];
    size_t len = (size_t{data[pos + 1]} << 8) | data[pos + 2];
    pos += 3;
    if (len > size - pos) len = size - pos;
    std::span<const uint8_t> arg(data + pos, len);
    pos += len;
    switch (op % 5) {
      case 0:
        receive(arg);
        break;
      case 1: {
        const size_t before = ch.UnackedCount();
        ch.ProcessAck(arg);
        Check(ch.UnackedCount() <= before);
        break;
      }
      case 2: {
        const uint8_t channel = arg.empty() ? 0 : arg[0];
        const size_t before = ch.UnackedCount();
        const size_t beforeBytes = ch.UnackedBytes();
        const size_t pieces = arg.empty() ? 1 : (arg.size() + 899) / 900;
        auto wires = ch.Enqueue(channel, 1, arg, now);
        // Refused whole exactly when it would pass a cap.
        const bool fits = before + pieces <= kReliableMaxUnackedFrames &&
                          beforeBytes + arg.size() <= kReliableMaxUnackedBytes;
        Check(wires.size() == (fits ? pieces : 0));
        Check(ch.UnackedCount() == before + wires.size());
        Check(ch.UnackedCount() <= kReliableMaxUnackedFrames);
        Check(ch.UnackedBytes() <= kReliableMaxUnackedBytes);
        for (const auto& w : wires) Check(w.size() >= 11 && w.size() <= 911);
        sent += wires.size();
        break;
      }
      case 3: {
        now += std::chrono::milliseconds(len * 16);
        const size_t before = ch.UnackedCount();
        auto r = ch.DueRetransmits(now);
        Check(r.frames.size() <= before);
        if (r.dead) Check(r.frames.empty());
        break;
      }
      case 4: {
        // A burst: the frame repeated with numbers counting up from its own.
        if (arg.size() < 11) break;
        std::vector<uint8_t> f(arg.begin(), arg.end());
        const uint32_t seq = ombrix::base::GetU32(f.data());
        const int count = 1 + (f[10] >> 1);  // up to 128 frames
        for (int k = 0; k < count; k++) {
          ombrix::base::PutU32(f.data(), seq + static_cast<uint32_t>(k));
          receive(f);
        }
        break;
      }
    }
  }
  return 0;
}
