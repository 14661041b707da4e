// RS parity frame (type 36) decoder and the phone-side block recovery.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "protocol/rs_fec.h"

using ombrix::protocol::RecoverRSBlock;
using ombrix::protocol::RSFECFrame;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto f = RSFECFrame::Decode(in);
  if (!f) return 0;
  if (f->Encode() != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
  // A block whose sources are slices of the input, with the first m lost,
  // repaired from this frame and copies of it under the other indices.
  const int k = f->SourceCount, m = f->ParityCount;
  std::vector<std::optional<std::span<const uint8_t>>> sources(k);
  for (int i = 0; i < k; i++) {
    if (i < m) continue;
    size_t len = (f->CodedPayload[i % f->CodedPayload.size()] * 7 + i) % (size + 1);
    sources[i] = in.subspan(0, len);
  }
  std::vector<RSFECFrame> parity;
  for (int p = 0; p < m; p++) {
    RSFECFrame g = *f;
    g.ParityIndex = static_cast<uint8_t>((f->ParityIndex + p) % m);
    parity.push_back(g);
  }
  auto rec = RecoverRSBlock(sources, parity);
  if (rec.ok()) {
    for (const auto& r : *rec)
      if (r.Index < 0 || r.Index >= k || r.Payload.size() > f->CodedPayload.size()) std::abort();
  }
  return 0;
}
