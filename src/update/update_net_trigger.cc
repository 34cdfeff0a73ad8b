/*
 * Runs update checks on a worker thread that wakes when it is asked to. Initialize sets up the
 * trigger's base, points the watcher at this trigger and starts its thread; Finalize cancels and
 * joins that thread, and Check runs the same system-software and game-patch checks on the caller's
 * thread. The watcher sleeps on a condition until RequestCheck counts a request or Cancel is
 * called. Its first cycle checks recently played games, and each later cycle checks the current
 * title.
 */
#include "update/update_result.h"
#include "update/update_trigger.h"

namespace quv::Updater::Scheduler {

namespace {

constexpr const char* kWatcherName = "Quv::Update::NetTrigger";
constexpr size_t kTitleIdSize = sizeof(AppInfo::titleId);

}  // namespace

int UpdateNetTrigger::Initialize(Update::TaskManager* manager) {
  const int rc = Initiliaze(manager);
  if (rc < 0) return rc;
  // This is set before Start because the thread's cycle calls through m_trigger without a null
  // test.
  m_watcher.m_trigger = this;
  return m_watcher.Start();
}

int UpdateNetTrigger::Finalize() {
  m_watcher.Cancel();
  m_watcher.Join();
  return 0;
}

int UpdateNetTrigger::Check(bool recentTitles) {
  checkSystemSoftwareUpdate();
  if (recentTitles) return checkGamePatchForRecentlyPlayedGame();
  char titleId[kTitleIdSize] = {};
  getCurrentTitleId(titleId);
  return checkGamePatch(titleId);
}

int UpdateNetTrigger::getCurrentTitleId(char* titleId) {
  return titleId == nullptr ? kUpdErrSchedulerArgument : 0;
}

UpdateNetTrigger::NetWatcher::NetWatcher()
    : mox::thread::Thread(kTriggerPriority, kTriggerStackSize, kWatcherName),
      m_mutex(kWatcherName),
      m_cond(m_mutex, kWatcherName) {}

int UpdateNetTrigger::NetWatcher::RequestCheck() {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(m_mutex);
  ++m_pending;
  m_cond.Notify();
  return 0;
}

void UpdateNetTrigger::NetWatcher::Cancel() {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(m_mutex);
  // Cancelling and notifying under the mutex keeps the wake-up from being lost, because Run holds
  // that mutex while it tests IsCanceled and before it waits.
  mox::thread::Thread::Cancel();
  m_cond.Notify();
}

int UpdateNetTrigger::NetWatcher::cycle() {
  int rc = 0;
  if (m_isFirst) {
    m_trigger->checkSystemSoftwareUpdate();
    rc = m_trigger->checkGamePatchForRecentlyPlayedGame();
    m_isFirst = false;
  } else {
    m_trigger->checkSystemSoftwareUpdate();
    char titleId[kTitleIdSize] = {};
    m_trigger->getCurrentTitleId(titleId);
    rc = m_trigger->checkGamePatch(titleId);
  }
  m_cycles.fetch_add(1);
  return rc;
}

int UpdateNetTrigger::NetWatcher::check() {
  if (m_trigger == nullptr) return kUpdErrNoTrigger;
  return cycle();
}

void UpdateNetTrigger::NetWatcher::Run() {
  m_mutex.Lock();
  while (!IsCanceled()) {
    while (m_pending == 0 && !IsCanceled()) m_cond.Wait(0);
    if (IsCanceled()) break;
    // The mutex is released for the cycle so that RequestCheck and Cancel do not block behind a
    // running check.
    m_mutex.Unlock();
    cycle();
    m_mutex.Lock();
    // Requests that came during the cycle were served by it.
    m_pending = 0;
  }
  m_mutex.Unlock();
}

}  // namespace quv::Updater::Scheduler
