// The root of the update service: the update daemon owns the update task manager and the
// scheduler, which owns the two triggers (UpdateTimer, UpdateNetTrigger). Whether the service
// runs is decided once, at start-up, by two registry values.
//
// Threads: Initialize and Finalize run on the thread that walks the module table and take no
// lock. Threads start worker, timer, watcher and stop in reverse.
#pragma once

#include <cstdint>

#include "update/task_manager.h"
#include "update/update_trigger.h"

namespace quv::Updater::Scheduler {

class UpdateScheduler {
 public:
  UpdateScheduler() = default;
  // Neither finalises nor deletes the triggers: Finalize does both.
  virtual ~UpdateScheduler() = default;
  UpdateScheduler(const UpdateScheduler&) = delete;
  UpdateScheduler& operator=(const UpdateScheduler&) = delete;

  // Makes and starts the timer, then the network trigger. kUpdErrSchedulerArgument for a null
  // manager, kUpdErrNoObject when a trigger cannot be made, else the first failing Initialize
  // (a timer that failed stays for Finalize; the network trigger is then not made).
  int Initialize(Update::TaskManager* manager);
  // Stops and deletes the network trigger, then the timer. 0.
  int Finalize();

  UpdateTimer* timer() { return m_timer; }
  UpdateNetTrigger* netTrigger() { return m_netTrigger; }

 private:
  UpdateTimer* m_timer = nullptr;
  UpdateNetTrigger* m_netTrigger = nullptr;
  Update::TaskManager* m_taskManager = nullptr;
};

}  // namespace quv::Updater::Scheduler

namespace quv::Updater::Update {

// Registry ints of the gate: the service runs when the first is non-zero and the second is not 1.
inline constexpr uint32_t kRegKeyServiceSwitch = 0x2FC37DA1;
inline constexpr uint32_t kRegKeyUpdaterOff = 0x2F427CA1;

class UpdateDaemon {
 public:
  UpdateDaemon() = default;
  virtual ~UpdateDaemon() = default;
  UpdateDaemon(const UpdateDaemon&) = delete;
  UpdateDaemon& operator=(const UpdateDaemon&) = delete;

  int Initialize();
  int Finalize();

  bool isStarted() const { return m_isStarted; }
  TaskManager& taskManager() { return m_taskManager; }
  Scheduler::UpdateScheduler& scheduler() { return m_scheduler; }

 private:
  bool m_isStarted = false;
  TaskManager m_taskManager;
  Scheduler::UpdateScheduler m_scheduler;
};

// The process's one daemon object, which quvUpdaterYolInit and quvUpdaterYolTerm drive.
UpdateDaemon& TheUpdateDaemon();

}  // namespace quv::Updater::Update
