/*
 * Runs each function on its own thread and shares one stop source among them. The mutex guards the
 * task list and the done flags; finished threads are joined by a later Spawn or by Wait.
 */
#include "base/task_group.h"

namespace ombrix::base {

TaskGroup::~TaskGroup() {
  // Cancelling first makes Spawn refuse new tasks and tells running ones to stop, so that Wait can
  // end.
  Cancel();
  Wait();
}

bool TaskGroup::Spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (source_.stop_requested()) return false;
  ReapFinishedLocked();
  tasks_.emplace_back();
  // List elements keep their address when others are added, erased or spliced, so the thread may
  // hold this pointer.
  Entry* e = &tasks_.back();
  std::stop_token tok = source_.get_token();
  e->thread = std::thread([this, e, tok, fn = std::move(fn)]() mutable {
    fn(tok);
    std::lock_guard<std::mutex> l(mu_);
    e->done = true;
  });
  return true;
}

void TaskGroup::Cancel() { source_.request_stop(); }

void TaskGroup::Wait() {
  for (;;) {
    std::list<Entry> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tasks_.empty()) return;
      // Joining happens without the lock, because a finishing task needs mu_ to set done. The
      // outer loop picks up tasks spawned meanwhile.
      batch.splice(batch.end(), tasks_);
    }
    for (auto& e : batch) {
      if (e.thread.joinable()) e.thread.join();
    }
  }
}

size_t TaskGroup::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& e : tasks_) n += e.done ? 0 : 1;
  return n;
}

void TaskGroup::ReapFinishedLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      // The task has set done as its very last step; joining is immediate.
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace ombrix::base
