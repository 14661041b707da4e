// XOR parity frame (type 34) decoder and the phone-side single-loss repair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "protocol/fec.h"

using ombrix::protocol::RecoverXORLoss;
using ombrix::protocol::XORParityFrame;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto f = XORParityFrame::Decode(in);
  if (!f) return 0;
  // A frame that decodes encodes back to the same bytes.
  if (f->Encode() != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
  // Use slices of the frame itself as the other members of the group.
  std::vector<std::span<const uint8_t>> others;
  for (int j = 0; j + 1 < f->Count; j++) {
    size_t len = (f->Payload[j % f->Payload.size()] + j) % (f->Payload.size() + 8);
    others.push_back(in.subspan(0, std::min(len, size)));
  }
  auto rec = RecoverXORLoss(*f, others);
  if (rec && (rec->empty() || rec->size() > f->Payload.size())) std::abort();
  return 0;
}
