// Time sources. Everything with timing logic takes `now` or a Clock&, so
// tests drive it on virtual time (FakeClock) and never sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ombrix::base {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using Duration = MonoClock::duration;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() const = 0;
  // Wall-clock time as Unix seconds (fractional).
  virtual double UnixNow() const = 0;
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  MonoTime Now() const override { return MonoClock::now(); }
  double UnixNow() const override;
  static SystemClock& Instance();
};

// A clock that moves only when told; safe to read from several threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(MonoTime start = MonoTime{} + std::chrono::hours(1000),
                     double unix_start = 1.8e9)
      : mono_ns_(start.time_since_epoch().count()), unix_(unix_start) {}
  MonoTime Now() const override {
    return MonoTime(Duration(mono_ns_.load(std::memory_order_acquire)));
  }
  double UnixNow() const override { return unix_.load(std::memory_order_acquire); }
  void Advance(Duration d) {
    mono_ns_.fetch_add(d.count(), std::memory_order_acq_rel);
    double cur = unix_.load();
    while (!unix_.compare_exchange_weak(
        cur, cur + std::chrono::duration<double>(d).count())) {
    }
  }
  void SetUnix(double t) { unix_.store(t); }

 private:
  std::atomic<Duration::rep> mono_ns_;
  std::atomic<double> unix_;
};

// Unix seconds of the real wall clock, whole.
int64_t UnixSecondsNow();

}  // namespace ombrix::base
