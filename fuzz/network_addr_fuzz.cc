// Address texts come from configuration, the environment, requests and
// datagrams. The strict parsers must agree exactly with the C library's
// inet_pton (no octal, hex, short or padded forms), endpoints must print
// back to themselves, and the Linux table readers must hold for any bytes.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "network/addr.h"
#include "network/interfaces.h"
#include "network/linux/procfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrix::network;
  std::string_view d(reinterpret_cast<const char*>(data), size);
  std::string z(d);  // NUL-terminated copy for inet_pton
  bool has_nul = std::memchr(z.data(), '\0', z.size()) != nullptr;

  auto v4 = ParseIPv4(d);
  if (!has_nul) {
    unsigned char ref[4];
    bool ref_ok = inet_pton(AF_INET, z.c_str(), ref) == 1;
    if (ref_ok != v4.has_value()) std::abort();
    if (v4 && std::memcmp(ref, v4->data(), 4) != 0) std::abort();
  } else if (v4) {
    std::abort();
  }
  if (v4 && FormatIPv4(*v4) != d) std::abort();  // the strict form is the canonical form

  auto v6 = ParseIPv6(d);
  if (!has_nul) {
    unsigned char ref[16];
    bool ref_ok = inet_pton(AF_INET6, z.c_str(), ref) == 1;
    if (ref_ok != v6.has_value()) std::abort();
    if (v6 && std::memcmp(ref, v6->data(), 16) != 0) std::abort();
  } else if (v6) {
    std::abort();
  }
  if (v6 && ParseIPv6(FormatIPv6(*v6)) != v6) std::abort();

  if (auto ep = UDPEndpoint::Parse(d)) {
    if (UDPEndpoint::Parse(ep->ToString()) != ep) std::abort();
    sockaddr_storage ss{};
    socklen_t len = ep->ToSockaddr(&ss);
    if (len == 0 || UDPEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len) != ep) std::abort();
  }

  // Classifiers never disagree with their parsed-value forms.
  if (auto ip = IPAddr::Parse(d)) {
    if (IsNonPublicIPv4(d) != IsNonPublicIPv4(*ip) || IsGlobalUnicastIPv6(d) != IsGlobalUnicastIPv6(*ip)) {
      std::abort();
    }
  } else if (IsPrivateLANIPv4(d, true) || IsGlobalUnicastIPv6(d) || IsNonPublicIPv4(d)) {
    std::abort();
  }

  for (const auto& a : linux_net::ParseIfInet6(d)) {
    if (a.prefix_len < 0 || a.prefix_len > 128 || a.name.empty() || a.name.size() >= 16) std::abort();
  }
  (void)linux_net::DefaultRouteV4FromProc(d);
  (void)linux_net::DefaultRouteV6FromProc(d);
  return 0;
}
