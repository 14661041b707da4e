// A signaling transport stand-in for relay tests (no server, no network).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/result.h"
#include "signaling/transport.h"

namespace ombrix::relay::testing {

using namespace std::chrono_literals;

// A signaling transport for relay tests: records publishes (which succeed
// unless publishOK is false), hands knocks to the relay's watch callback
// through deliver(), and reports the clock offset a test sets.
class FakeTransport final : public signaling::Transport {
 public:
  base::Result<signaling::HostAdvertisement> FetchHostAdvertisement(
      std::stop_token, std::string_view, std::span<const uint8_t>) override {
    return base::Err("no host advertisement");
  }
  base::Result<signaling::KnockPayload> FetchKnock(std::stop_token, std::string_view,
                                                   std::span<const uint8_t>) override {
    return base::Err("no knock");
  }
  // The advertisement is recorded before the result is chosen, so a publish refused through
  // publishOK still counts in waitPublished and appears in publishes.
  base::Status PublishHostAdvertisement(std::stop_token, std::span<const uint8_t>,
                                        const signaling::HostAdvertisement& ad) override {
    std::lock_guard<std::mutex> l(mu);
    published.push_back(ad);
    cv.notify_all();
    return publishOK ? base::OkStatus() : base::Err("信令发布失败 HTTP 500");
  }
  base::Status SendKnock(std::stop_token, std::string_view, std::span<const uint8_t>,
                         const signaling::KnockPayload&) override {
    return base::OkStatus();
  }
  std::string StatusLabel() const override { return "加密信令实时待命 (fake)"; }
  // Blocks the calling thread for as long as the watch lasts, and the callback is set only during
  // that time.
  void WatchKnocks(std::stop_token stop, std::string, std::vector<uint8_t>,
                   signaling::KnockCallback on_knock) override {
    {
      // This inner scope must end before the lock below, because mu is not recursive and the same
      // thread would otherwise block on itself.
      std::lock_guard<std::mutex> l(mu);
      callback = std::move(on_knock);
      watching = true;
      cv.notify_all();
    }
    std::unique_lock<std::mutex> l(mu);
    // The predicate is constantly false, so a notify from a publish only sends the wait back to
    // sleep and a stop request alone ends it.
    cv.wait(l, stop, [] { return false; });
    callback = nullptr;
    watching = false;
  }
  std::optional<base::Duration> ClockOffset() const override {
    std::lock_guard<std::mutex> l(mu);
    return offset;
  }
  bool IsHealthy() const override { return true; }
  signaling::TransportHealth Health() const override { return {}; }

  bool isWatching() const {
    std::lock_guard<std::mutex> l(mu);
    return watching;
  }
  void setOffset(std::optional<base::Duration> o) {
    std::lock_guard<std::mutex> l(mu);
    offset = o;
  }
  // The knock callback once the relay watches (empty after 5 s).
  signaling::KnockCallback waitCallback() {
    // The wait's result is not needed: after a timeout the copy returned is simply empty.
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 5s, [&] { return callback != nullptr; });
    return callback;
  }
  bool waitWatching() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 5s, [&] { return watching; });
  }
  void deliver(const signaling::KnockPayload& k) {
    signaling::KnockCallback cb;
    {
      // The callback is copied under mu but called after its release, since a handler that asks
      // for ClockOffset or publishes takes mu itself and would deadlock.
      std::lock_guard<std::mutex> l(mu);
      cb = callback;
    }
    // ASSERT_TRUE only returns from this function, which is why it must return void; the calling
    // test runs on after the failure.
    ASSERT_TRUE(cb);
    cb(k);
  }
  // Gives the total so far, not n: with three recorded and n = 2 it returns 3, and after a timeout
  // it returns fewer than n.
  size_t waitPublished(size_t n, base::Duration d = 5s) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, d, [&] { return published.size() >= n; });
    return published.size();
  }
  std::vector<signaling::HostAdvertisement> publishes() {
    std::lock_guard<std::mutex> l(mu);
    return published;
  }

  mutable std::mutex mu;
  // The wait that takes a stop token exists only in the _any variant.
  std::condition_variable_any cv;
  signaling::KnockCallback callback;
  bool watching = false;
  bool publishOK = true;
  std::optional<base::Duration> offset;
  std::vector<signaling::HostAdvertisement> published;
};

}  // namespace ombrix::relay::testing
