/*
 * Checks the platform vocabulary with three tables: accepted spellings against kinds, kinds
 * against their text, token and default name, and values of OMBRIX_PLATFORM against the kind in
 * effect. The last test changes the environment of the whole process, so it sets or clears the
 * variable before reading each row and clears it at the end, leaving no override for tests that
 * run after it.
 */
#include "profile/platform_kind.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace ombrix::profile {
namespace {

TEST(PlatformKindTest, ParseAliases) {
  struct Case {
    const char* text;
    Platform want;
  };
  // The whole trimmed, lower-cased text must equal an alias. "  MacOS " becomes "macos" and
  // matches, while "windows10" and "mac os" give kUnknown because neither prefixes nor inner
  // spaces are forgiven.
  const Case cases[] = {
      {"  MacOS ", Platform::kMac},   {"darwin", Platform::kMac},
      {"Raspberrypi", Platform::kLinux}, {"openwrt", Platform::kLinux},
      {"LIN", Platform::kLinux},      {"istoreos", Platform::kLinux},
      {"synology", Platform::kNAS},   {"Docker", Platform::kNAS},
      {"androidtv", Platform::kAndroid}, {"tv", Platform::kAndroid},
      {"win", Platform::kWindows},    {"iPad", Platform::kIOS},
      {"ombrbox", Platform::kBox},    {"windows10", Platform::kUnknown},
      {"", Platform::kUnknown},       {"mac os", Platform::kUnknown},
  };
  for (const Case& tc : cases) EXPECT_EQ(ParsePlatform(tc.text), tc.want) << tc.text;
}

TEST(PlatformKindTest, TextTokenAndDefaultName) {
  struct Case {
    Platform p;
    const char* text;
    const char* token;
    const char* name;
  };
  const Case cases[] = {
      {Platform::kWindows, "windows", "win", "Windows 家庭直连"},
      {Platform::kAndroid, "android", "and", "Android 家庭直连"},
      {Platform::kNAS, "nas", "nas", "NAS 家庭直连"},
      {Platform::kLinux, "linux", "lin", "Linux 家庭直连"},
      {Platform::kMac, "mac", "mac", "Mac 家庭直连"},
      {Platform::kIOS, "ios", "ios", "iPhone 家庭直连"},
      {Platform::kBox, "box", "box", "家庭直连盒"},
      {Platform::kUnknown, "", "", "家庭直连"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(PlatformText(tc.p), tc.text);
    EXPECT_EQ(CompactToken(tc.p), tc.token);
    EXPECT_EQ(DefaultNameForPlatform(tc.p), tc.name);
    // Each canonical text must also be an accepted alias, or a stored text could not be read back.
    if (tc.p != Platform::kUnknown) {
      EXPECT_EQ(ParsePlatform(tc.text), tc.p) << "text parses back";
    }
  }
}

TEST(PlatformKindTest, CurrentPlatformFollowsEnvironment) {
  struct Case {
    const char* env;  // nullptr: unset
    Platform want;
  };
  // The first three rows fall back to the build's kind. On a macOS build "darwin" equals that
  // fallback, so " NAS " is the row that proves the override there.
  const Case cases[] = {
      {nullptr, BuildPlatform()}, {"", BuildPlatform()}, {"bogus", BuildPlatform()},
      {" NAS ", Platform::kNAS}, {"darwin", Platform::kMac},
  };
  for (const Case& tc : cases) {
    if (tc.env) {
      ::setenv("OMBRIX_PLATFORM", tc.env, 1);
    } else {
      ::unsetenv("OMBRIX_PLATFORM");
    }
    EXPECT_EQ(CurrentPlatform(), tc.want) << (tc.env ? tc.env : "(unset)");
  }
  ::unsetenv("OMBRIX_PLATFORM");
#if defined(__APPLE__)
  EXPECT_EQ(BuildPlatform(), Platform::kMac);
#else
  EXPECT_EQ(BuildPlatform(), Platform::kLinux);
#endif
}

}  // namespace
}  // namespace ombrix::profile
