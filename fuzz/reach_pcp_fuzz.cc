// PCP and NAT-PMP answers come from the gateway (or anyone spoofing it).
// The codecs must hold for any bytes, and the client must never report a
// mapping from an answer that does not match its request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "network/pcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrix::network;
  std::span<const uint8_t> d(data, size);
  (void)ParsePCPReply(d);
  (void)ParseNATPMPReply(d);
  (void)DefaultGatewayFromProcRoute(std::string_view(reinterpret_cast<const char*>(data), size));

  // The gateway answers every request with the input, split in three.
  std::vector<std::vector<uint8_t>> answers;
  for (size_t i = 0; i < 3; ++i) {
    answers.emplace_back(data + size * i / 3, data + size * (i + 1) / 3);
  }
  size_t n = 0;
  GatewayExchange ex = [&](std::span<const uint8_t>) -> std::optional<std::vector<uint8_t>> {
    if (n >= answers.size()) return std::nullopt;
    return answers[n++];
  };
  auto m = MapPortPCPOrNATPMP(ex, {192, 168, 1, 2}, 9303, 3600);
  if (m.ok() && m->InternalPort != 9303) std::abort();
  if (m.ok() && m->Method != "pcp" && m->Method != "natpmp") std::abort();
  return 0;
}
