/*
 * Checks the masking against a table of full input and output strings, then with malformed and
 * empty text.
 */
#include "base/redact.h"

#include <gtest/gtest.h>

namespace ombrix::base {
namespace {

// The cases also pin down what must survive: the scheme's original letter case, the host after
// masked credentials, and a comma or bracket next to a masked server.
TEST(RedactTest, MasksLinksCredentialsAndSignalServers) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"link lumenwick://relay?d=eyJ2IjoxfQ-_x end", "link lumenwick://relay?d=<REDACTED> end"},
      {"LumenWick://relay?d=abc", "LumenWick://relay?d=<REDACTED>"},
      {"proxy http://user:pw@10.0.0.1:8080/x", "proxy http://<REDACTED>@10.0.0.1:8080/x"},
      {"HTTPS://a:b@host/", "HTTPS://<REDACTED>@host/"},
      {"server https://ntfy.sh/topic, ok", "server <signal-relay>, ok"},
      {"sub.NTFY.sh:443 (x)", "<signal-relay> (x)"},
      {"my https://sig.example.org:8443/base and sig.example.org too",
       "my <signal-relay> and <signal-relay> too"},
      {"SIG.EXAMPLE.ORG:8443 upper", "<signal-relay> upper"},
      {"nothing to hide", "nothing to hide"},
  };
  // These texts overlap on purpose, so a wrong replacement order would leave a scheme, port or
  // path behind. The empty entry must be skipped.
  std::vector<std::string> servers = {"https://sig.example.org:8443/base", "sig.example.org:8443",
                                      "sig.example.org", ""};
  for (const Case& c : cases)
    EXPECT_EQ(RedactSensitiveText(c.in, "lumenwick", "ntfy.sh", servers), c.want) << c.in;
}

TEST(RedactTest, InvalidUTF8AndEmptyInputsAreSafe) {
  // The link sits after invalid bytes, so the test fails if matching stops at the first of them.
  std::string bad = "a\xff\xfe lumenwick://relay?d=zz \xc3";
  std::string out = RedactSensitiveText(bad, "lumenwick", "ntfy.sh", {});
  EXPECT_NE(out.find("<REDACTED>"), std::string::npos);
  EXPECT_EQ(RedactSensitiveText("", "lumenwick", "ntfy.sh", {"x"}), "");
}

}  // namespace
}  // namespace ombrix::base
