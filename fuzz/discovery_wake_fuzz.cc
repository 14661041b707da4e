// Wake requests carry a credential, a MAC and addresses from a phone or the
// console page: their parsers must hold for any bytes. The input is split at
// the first two zero-free '|' into credential | MAC | target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "discovery/wake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrix::discovery;
  std::string_view d(reinterpret_cast<const char*>(data), size);
  size_t a = d.find('|');
  size_t b = a == std::string_view::npos ? a : d.find('|', a + 1);
  std::string_view cred = d.substr(0, a);
  std::string_view mac = a == std::string_view::npos ? d : d.substr(a + 1, b == std::string_view::npos ? b : b - a - 1);
  std::string_view target = b == std::string_view::npos ? d : d.substr(b + 1);

  if (auto c = WakeupCredential(cred)) {
    std::string req = WakeupRequest("ps5", *c);
    if (req.back() != '\0' || req.find("user-credential:" + std::to_string(*c) + "\n") == std::string::npos) {
      std::abort();
    }
  }
  if (auto key = DecodeASCIIHexRegistKey(cred)) {
    // The decoded form is a plain 8-digit key: its credential fits 32 bits.
    auto c = RegistKeyCredential(cred);
    if (key->size() != 8 || !c || *c > 0xFFFFFFFFull || WakeupCredential(*key) != c) std::abort();
  } else if (RegistKeyCredential(cred) != WakeupCredential(cred)) {
    std::abort();
  }
  auto m = ParseMAC(mac);
  if (m.ok()) {
    auto again = ParseMAC(FormatMAC(*m));
    if (!again.ok() || *again != *m) std::abort();
  } else if (!ombrix::base::IsValidUTF8(m.error_text())) {
    std::abort();  // the quoted input must be safe to show
  }
  auto targets = BuildWOLTargets(target, "", target, target);
  if (targets.empty() || targets.back() != "255.255.255.255:9" || targets.size() > 6) std::abort();
  return 0;
}
