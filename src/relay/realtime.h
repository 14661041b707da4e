// The media threads of the relay (the receive tasks, the console pumps, the
// session downlinks) run with a precise timer and raised priority: a scope
// at the start of each task pins it (platform::PinRealtimeThread) and
// undoes that when the task ends. Each such thread is named, so it can be
// told apart in a profile (and by tests).
#pragma once

#include <pthread.h>

#include <functional>
#include <string>

#include "platform/platform.h"

namespace ombrix::relay {

class realtimeScope {
 public:
  // name: at most 15 characters (the kernel's limit). on: false when the
  // relay runs without side effects (tests, the service's dry run); the
  // thread is still named.
  realtimeScope(const char* name, bool on) {
    (void)::pthread_setname_np(::pthread_self(), name);
    if (on) undo_ = platform::PinRealtimeThread();
  }
  ~realtimeScope() {
    if (undo_) undo_();
  }
  realtimeScope(const realtimeScope&) = delete;
  realtimeScope& operator=(const realtimeScope&) = delete;

 private:
  std::function<void()> undo_;
};

}  // namespace ombrix::relay
