// SSDP replies come from any host on the LAN. Header reading and the
// acceptance rule must hold for any bytes, and an accepted location must be
// http on exactly the sender's address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrix::network;
  std::string_view d(reinterpret_cast<const char*>(data), size);
  (void)extractSSDPHeaderLocation(d);
  static const LANInfo lan = MakeLANInfo("eth0", {192, 168, 1, 23}, IPv4Bytes{255, 255, 255, 0});
  const UDPEndpoint from(IPAddr::V4({192, 168, 1, 1}), 1900);
  if (auto loc = AcceptSSDPReply(d, from, lan)) {
    auto u = ParseHTTPURL(*loc);
    if (!u || u->scheme != "http" || ParseIPv4(u->host) != IPv4Bytes{192, 168, 1, 1}) std::abort();
  }
  if (AcceptSSDPReply(d, UDPEndpoint(IPAddr::V4({192, 168, 2, 1}), 1900), lan)) std::abort();  // outside the LAN
  const size_t half = size / 2;
  (void)ResolveURL(d.substr(0, half), d.substr(half));
  return 0;
}
