// What the task manager's crash tests share: a root on a memory file system (the syncs stay
// short, so that random kills land inside the work more often), a step hook that stops the child
// at every step on the disk, and the tasks a restart queued.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "platform/durable.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task.h"
#include "tests/support/crash_child.h"

namespace managertest {

// Set before any test makes its root.
inline const bool kMemoryRoot = [] {
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

// The child's step hook: KillAt(..., "step", n) ends it at its nth step on the disk.
inline void EveryStep(platform::durable::Step, const std::string&, bool, int) {
  quvtest::CrashChild::Point("step");
}

// The tasks the queues hold, by id, with the count of entries for each.
inline std::map<int, int> QueuedTasks(obr::ObrTaskManager& manager) {
  std::map<int, int> out;
  for (obr::ObrTaskQueue* q :
       {&manager.downloadQueue(), &manager.tesvinQueue(), &manager.uploadQueue()}) {
    for (const obr::ObrTask* task : q->tasks()) ++out[task->getTaskId()];
  }
  return out;
}

}  // namespace managertest
