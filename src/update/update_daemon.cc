/*
 * Starts and stops the update service behind the two module entries, quvUpdaterYolInit and
 * quvUpdaterYolTerm, which both drive one process-wide daemon. The daemon reads two registry ints,
 * and only when that gate is open does it start its task manager and then the scheduler. The
 * scheduler builds the timer and then the network trigger, handing each the same manager pointer.
 * Finalize undoes these steps in reverse, and only when Initialize got past the gate.
 */
#include "update/update_daemon.h"

#include <new>

#include "core/quv_regmgr.h"
#include "update/quv_updater.h"
#include "update/update_result.h"

namespace quv::Updater::Scheduler {

int UpdateScheduler::Initialize(Update::TaskManager* manager) {
  // A null manager is refused before anything is allocated, so a later Finalize finds both trigger
  // pointers still null and just returns 0.
  if (manager == nullptr) return kUpdErrSchedulerArgument;
  m_taskManager = manager;
  m_timer = new (std::nothrow) UpdateTimer;
  if (m_timer == nullptr) return kUpdErrNoObject;
  const int rc = m_timer->Initialize(manager);
  if (rc != 0) return rc;
  m_netTrigger = new (std::nothrow) UpdateNetTrigger;
  if (m_netTrigger == nullptr) return kUpdErrNoObject;
  return m_netTrigger->Initialize(manager);
}

// Tears down in the reverse order of Initialize: the network trigger goes before the timer, and
// each pointer is reset so a second call does nothing.
int UpdateScheduler::Finalize() {
  if (m_netTrigger != nullptr) {
    m_netTrigger->Finalize();
    delete m_netTrigger;
    m_netTrigger = nullptr;
  }
  if (m_timer != nullptr) {
    m_timer->Finalize();
    delete m_timer;
    m_timer = nullptr;
  }
  return 0;
}

}  // namespace quv::Updater::Scheduler

namespace quv::Updater::Update {

int UpdateDaemon::Initialize() {
  int32_t serviceSwitch = 0;
  // A failed read, such as an absent key, is returned unchanged and leaves m_isStarted false.
  int rc = quvRegMgrGetInt(kRegKeyServiceSwitch, &serviceSwitch);
  if (rc != 0) return rc;
  int32_t updaterOff = 0;
  rc = quvRegMgrGetInt(kRegKeyUpdaterOff, &updaterOff);
  if (rc != 0) return rc;
  if (serviceSwitch == 0 || updaterOff == 1) return 0;
  // Set before anything starts, so Finalize still tears down when the scheduler fails partway.
  m_isStarted = true;
  // A task manager that fails to start is not fatal: the triggers run, and each task they try
  // to make fails with the manager's "not initialised".
  m_taskManager.Initialize();
  return m_scheduler.Initialize(&m_taskManager);
}

int UpdateDaemon::Finalize() {
  if (!m_isStarted) return 0;
  m_scheduler.Finalize();
  // The scheduler's 0 is dropped, so the result is the task manager's, which is an error when the
  // manager never started.
  return m_taskManager.Finalize();
}

UpdateDaemon& TheUpdateDaemon() {
  // Built on the first call, so both module entries reach the same object.
  static UpdateDaemon daemon;
  return daemon;
}

}  // namespace quv::Updater::Update

int32_t quvUpdaterYolInit() {
  return quv::Updater::Update::TheUpdateDaemon().Initialize();
}

int32_t quvUpdaterYolTerm() {
  return quv::Updater::Update::TheUpdateDaemon().Finalize();
}
