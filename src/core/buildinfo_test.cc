/*
 * Pins the exact text of the version line using hand-made records, then checks the record built
 * into the test binary by its shape, because commit and tree state vary from build to build.
 */
#include "core/buildinfo.h"

#include <gtest/gtest.h>

namespace ombrix::core {
namespace {

TEST(BuildInfo, VersionLineKeepsKeyOrderAndLeavesOutEmptyOptionalKeys) {
  const std::string c = "0123456789abcdef0123456789abcdef01234567";
  // The rows cover both optional keys present, both empty, and an empty tag beside a build time.
  struct Case {
    Info info;
    std::string want;
  } cases[] = {
      {{"3.2.0", c, "release/relay-macos/v3.2.0", "clean", "2026-12-14T02:55:09Z"},
       "{\"version\":\"3.2.0\",\"git_commit\":\"" + c +
           "\",\"git_tag\":\"release/relay-macos/v3.2.0\",\"tree_state\":\"clean\","
           "\"build_time\":\"2026-12-14T02:55:09Z\"}\n"},
      {{"3.2.0", c, "", "dirty", ""},
       "{\"version\":\"3.2.0\",\"git_commit\":\"" + c + "\",\"tree_state\":\"dirty\"}\n"},
      {{"3.2.0", c, "", "clean", "2026-12-14T02:55:09Z"},
       "{\"version\":\"3.2.0\",\"git_commit\":\"" + c +
           "\",\"tree_state\":\"clean\",\"build_time\":\"2026-12-14T02:55:09Z\"}\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(InfoLine(k.info), k.want);
}

TEST(BuildInfo, ThisBinaryCarriesACommitAndTheReleaseVersion) {
  const Info& info = BuildInfo();
  EXPECT_EQ(info.Version, "3.2.0");
  ASSERT_EQ(info.GitCommit.size(), 40u);
  // npos means no character fell outside lowercase hexadecimal; the length was asserted just
  // before.
  EXPECT_EQ(info.GitCommit.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(info.TreeState == "clean" || info.TreeState == "dirty") << info.TreeState;
}

}  // namespace
}  // namespace ombrix::core
