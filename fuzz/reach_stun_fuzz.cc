// STUN replies arrive from anyone on the internet. The parser must hold for
// any bytes, agree with the pending-transaction table, and the table must
// never accept a reply for a server it did not query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrix::network;
  std::span<const uint8_t> d(data, size);
  STUNTransactionID tx{};
  if (size >= 20) std::copy(data + 8, data + 20, tx.begin());
  auto m = ParseSTUNMappedAddress(d, tx);
  if (m && (size < 20 || data[0] != 0x01 || data[1] != 0x01)) std::abort();
  if (m && !ParseIPv4(m->IP)) std::abort();

  const UDPEndpoint server(IPAddr::V4({198, 51, 100, 1}), 3478);
  STUNTransactions t;
  t.Begin();
  t.AddPending(server, tx);
  if (t.Deliver(d, UDPEndpoint(IPAddr::V4({198, 51, 100, 2}), 3478))) std::abort();  // not queried
  if (t.Deliver(d, server) != m.has_value()) std::abort();

  (void)ParseSTUNServerList(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
