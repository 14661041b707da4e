// Platform kinds: what kind of device the relay runs on. The kind names the
// relay by default, travels in the pairing link and the health digest, and is
// shown to users.
//
// Header-only on purpose: the host platform layer (src/platform) names
// devices by kind, and the profile module itself links that layer, so the
// vocabulary must not need a library of its own.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace ombrix::profile {

// kUnknown is the empty platform text: "not recognised".
enum class Platform : uint8_t { kUnknown, kWindows, kAndroid, kNAS, kLinux, kMac, kIOS, kBox };

// The canonical text: "windows", "android", "nas", "linux", "mac", "ios",
// "box"; empty for kUnknown.
inline std::string_view PlatformText(Platform p) {
  switch (p) {
    case Platform::kWindows: return "windows";
    case Platform::kAndroid: return "android";
    case Platform::kNAS: return "nas";
    case Platform::kLinux: return "linux";
    case Platform::kMac: return "mac";
    case Platform::kIOS: return "ios";
    case Platform::kBox: return "box";
    case Platform::kUnknown: break;
  }
  return "";
}

// The canonical kind for an accepted form (trimmed, letter case ignored),
// else kUnknown.
inline Platform ParsePlatform(std::string_view text) {
  struct Alias {
    std::string_view form;
    Platform kind;
  };
  static constexpr Alias kAliases[] = {
      {"win", Platform::kWindows},     {"windows", Platform::kWindows},
      {"and", Platform::kAndroid},     {"android", Platform::kAndroid},
      {"tv", Platform::kAndroid},      {"androidtv", Platform::kAndroid},
      {"nas", Platform::kNAS},         {"qnap", Platform::kNAS},
      {"ugos", Platform::kNAS},        {"fnos", Platform::kNAS},
      {"unraid", Platform::kNAS},      {"docker", Platform::kNAS},
      {"synology", Platform::kNAS},    {"lin", Platform::kLinux},
      {"linux", Platform::kLinux},     {"rpi", Platform::kLinux},
      {"router", Platform::kLinux},    {"openwrt", Platform::kLinux},
      {"istoreos", Platform::kLinux},  {"raspberrypi", Platform::kLinux},
      {"mac", Platform::kMac},         {"macos", Platform::kMac},
      {"darwin", Platform::kMac},      {"ios", Platform::kIOS},
      {"ipad", Platform::kIOS},        {"iphone", Platform::kIOS},
      {"box", Platform::kBox},         {"ombrbox", Platform::kBox},
  };
  std::string key = base::ToLower(base::TrimView(text));
  for (const Alias& a : kAliases)
    if (a.form == key) return a.kind;
  return Platform::kUnknown;
}

// The kind this build runs as by default: "mac" on a macOS build, "linux"
// elsewhere.
inline Platform BuildPlatform() {
#if defined(__APPLE__)
  return Platform::kMac;
#else
  return Platform::kLinux;
#endif
}

// OMBRIX_PLATFORM when it names a kind, else the build's own kind.
inline Platform CurrentPlatform() {
  const char* env = std::getenv("OMBRIX_PLATFORM");
  Platform p = env ? ParsePlatform(env) : Platform::kUnknown;
  return p == Platform::kUnknown ? BuildPlatform() : p;
}

// The compact token carried by the pairing link and the health digest:
// "win", "and", "nas", "lin", "mac", "ios", "box"; empty for kUnknown.
inline std::string_view CompactToken(Platform p) {
  switch (p) {
    case Platform::kWindows: return "win";
    case Platform::kAndroid: return "and";
    case Platform::kNAS: return "nas";
    case Platform::kLinux: return "lin";
    case Platform::kMac: return "mac";
    case Platform::kIOS: return "ios";
    case Platform::kBox: return "box";
    case Platform::kUnknown: break;
  }
  return "";
}

// The relay name used when neither the user nor the host name gives one.
inline std::string_view DefaultNameForPlatform(Platform p) {
  switch (p) {
    case Platform::kMac: return "Mac 家庭直连";
    case Platform::kNAS: return "NAS 家庭直连";
    case Platform::kBox: return "家庭直连盒";
    case Platform::kIOS: return "iPhone 家庭直连";
    case Platform::kLinux: return "Linux 家庭直连";
    case Platform::kAndroid: return "Android 家庭直连";
    case Platform::kWindows: return "Windows 家庭直连";
    case Platform::kUnknown: break;
  }
  return "家庭直连";
}

}  // namespace ombrix::profile
