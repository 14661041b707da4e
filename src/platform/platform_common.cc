// The parts of the host services that are the same on every host system.
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "base/strings.h"
#include "platform/platform.h"

namespace ombrix::platform {

// Turns a name into a file name that AcquireSingleInstanceIn can append ".lock" to: just ASCII
// letters, digits, "-", "." and "_", never empty and never with a slash. "  ..my lock/1..  " is
// trimmed, becomes "..my_lock_1.." and ends as "my_lock_1".
std::string SanitizeLockName(std::string_view name) {
  std::string_view in = base::TrimView(name);
  std::string out;
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    // One "_" for a whole UTF-8 character, not for each of its bytes.
    size_t len = 1;
    if (c >= 0xC0) {
      // The lead byte gives the expected length, but the loop stops at the first byte that is no
      // continuation, so a cut-off sequence does not swallow what follows: E5 then "a" gives "_a".
      size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      while (len < want && i + len < in.size() &&
             (static_cast<unsigned char>(in[i + len]) & 0xC0) == 0x80)
        len++;
    }
    out += '_';
    i += len;
  }
  auto strip = [](char ch) { return ch == '.' || ch == '_' || ch == '-'; };
  size_t b = 0, e = out.size();
  while (b < e && strip(out[b])) b++;
  while (e > b && strip(out[e - 1])) e--;
  out = out.substr(b, e - b);
  return out.empty() ? "ombrix" : out;
}

std::string CleanHostName(std::string_view raw) {
  std::string_view h = base::TrimView(raw);
  // The suffix goes before the localhost test, so "localhost.local" also ends up empty.
  if (base::EndsWith(h, ".local")) h.remove_suffix(6);
  h = base::TrimView(h);
  if (h.empty() || h == "localhost") return "";
  return std::string(h);
}

std::string DeviceNameFrom(std::string_view name_env, std::string_view raw_host,
                           profile::Platform platform) {
  std::string n = base::Trim(name_env);
  if (!n.empty()) return n;
  std::string host = CleanHostName(raw_host);
  if (!host.empty()) return host;
  if (platform == profile::Platform::kUnknown) platform = profile::CurrentPlatform();
  return std::string(profile::DefaultNameForPlatform(platform));
}

std::string HostDisplayName() {
  char buf[256] = {};
  // The last byte stays zero, so even a truncated name is terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return CleanHostName(buf);
}

std::string DefaultDeviceNameForPlatform(profile::Platform platform) {
  // May be null, which a string_view cannot be built from; hence the "" below.
  const char* env = std::getenv("OMBRIX_NAME");
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
  return DeviceNameFrom(env ? env : "", buf, platform);
}

}  // namespace ombrix::platform
