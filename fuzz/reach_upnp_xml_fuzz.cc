// Description documents and SOAP answers come from the router. The readers
// must hold for any bytes, and every service they keep must stay on the
// location's host and port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrix::network;
  std::string_view d(reinterpret_cast<const char*>(data), size);
  for (const auto& s : parseServices(d, "http://192.168.1.1:5000/rootDesc.xml")) {
    auto u = ParseHTTPURL(s.ControlURL);
    if (!u || u->scheme != "http" || u->host != "192.168.1.1" || u->port != 5000) std::abort();
  }
  (void)tagValue("friendlyName", d);
  for (long status : {200L, 500L}) {
    SOAPOutcome o = ReadSOAPAnswer(status, std::string(d), "AddPortMapping");
    if (o.success && (o.fault || status != 200)) std::abort();
  }
  return 0;
}
