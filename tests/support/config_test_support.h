// Helpers of the configuration operation tests: a relay made from options
// (a failure is a test failure), the configuration as stored on disk, and
// whether a log line contains a text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "profile/config.h"
#include "relay/server.h"
#include "support/common.h"

namespace ombrix::relay::testing {

inline std::unique_ptr<RelayServer> MakeRelay(RelayOptions o) {
  auto r = NewRelayServer(std::move(o));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error_text());
  return r.ok() ? std::move(r.value()) : nullptr;
}

// The configuration in dir's config.json, read anew.
inline profile::Config OnDisk(const ombrix::testsupport::TempDir& dir) {
  profile::ConfigStore reread(dir.file("config.json"));
  auto loaded = reread.LoadOrCreate("unused");
  EXPECT_TRUE(loaded.ok());
  return loaded.ok() ? loaded->config : profile::Config{};
}

inline bool HasLog(const RelayServer& r, const std::string& needle) {
  return ombrix::testsupport::CountLines(r.Logs(), needle) > 0;
}

}  // namespace ombrix::relay::testing
