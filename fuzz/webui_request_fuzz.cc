// Every part of a console request is outside input: the target, the Host,
// Origin and Cookie headers, the peer address and the JSON body. Each check
// must answer without crashing, and a target that parses must never carry a
// traversal segment into the asset lookup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/redact.h"
#include "webui/access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  using namespace ombrix::webui;
  if (auto t = ParseTarget(all)) {
    if (t->path.find("/../") != std::string::npos || t->path.ends_with("/..") ||
        t->path.find('\\') != std::string::npos || t->path.find('\0') != std::string::npos)
      std::abort();
    (void)QueryParam(t->query, "token");
  }
  (void)IsClientIPAllowed(all);
  (void)IsLoopbackHost(all);
  (void)SplitHostPort(all);
  (void)HostHeaderAllowed(all, 8080, {"192.168.1.2", "fe80::1"}, {"box"});
  (void)OriginMatchesHost(all, "127.0.0.1:8080");
  (void)CookieValue(all, "ombrix_token");
  (void)IsJSONContentType(all);
  if (auto j = ombrix::base::ParseJson(all)) {
    std::string out = EscapeJSONForHTML(ombrix::base::DumpJson(*j));
    if (out.find_first_of("<>&") != std::string::npos) std::abort();
  }
  (void)ombrix::base::RedactSensitiveText(all, "lumenwick", "ntfy.sh", {"sig.example", "x"});
  return 0;
}
