// A group of tasks (threads) that belong to one run: it refuses new tasks
// once cancelled, and Wait() joins every task it ever started.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace ombrix::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts fn(stop_token) as a new task; the token is the group's. Returns
  // false (and runs nothing) once the group has been cancelled.
  bool Spawn(std::function<void(std::stop_token)> fn);
  // Requests stop of every task; stop callbacks registered on the token run.
  void Cancel();
  // Joins every task. Must not be called from one of the group's tasks.
  void Wait();
  bool cancelled() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }
  // Number of tasks not yet finished.
  size_t running() const;

 private:
  void ReapFinishedLocked();

  mutable std::mutex mu_;
  std::stop_source source_;
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  std::list<Entry> tasks_;
};

}  // namespace ombrix::base
