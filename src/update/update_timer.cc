/*
 * Works out the nightly target and runs the timer worker that waits for it.
 * UpdateTimer::Initialize settles the interval, hands it and the trigger to the worker and starts
 * it. The worker's Run holds m_mutex from start to end, giving it up only inside its condition
 * waits, and alternates waitFor(getWaitingTime()) with a check cycle, adding a cool-down in daily
 * mode. Cancel sets m_stop under that same mutex, so it takes effect only during a wait; Finalize
 * cancels and then joins.
 */
#include <cerrno>

#include "core/quv_pthread.h"
#include "core/quv_regmgr.h"
#include "platform/clock.h"
#include "update/task_manager.h"
#include "update/update_random.h"
#include "update/update_result.h"
#include "update/update_trigger.h"

namespace quv::Updater::Scheduler {

namespace {

constexpr int64_t kUsPerSecond = 1'000'000;
constexpr const char* kTimerName = "Quv::Update::AutoUpdater";

// The predicate given to CondWaitUntil together with &m_stop: it reads the flag that Cancel writes
// under m_mutex.
bool Stopping(void* flag) {
  return *static_cast<bool*>(flag);
}

}  // namespace

// -------------------------------------------------------------------------------------------
// The schedule.

int UpdateTimer::GetNextUpdateDateTime(const QuvRtcTick* now, int hour, int spread,
                                       QuvRtcTick* next) {
  if (now == nullptr || next == nullptr) return kUpdErrSchedulerArgument;
  QuvRtcTick local = 0;
  int rc = quvRtcConvertUtcToLocalTime(now, &local);
  if (rc != 0) return rc;
  QuvRtcDateTime dt{};
  rc = quvRtcSetTick(&dt, &local);
  if (rc != 0) return rc;

  QuvRtcDateTime target = dt;
  // At 10:00 local with hour 2, 10 >= 2, so the target moves to tomorrow; at 01:59:59, 1 < 2, so
  // it stays today at 02:00.
  if (dt.hour >= hour) {
    const int days = quvRtcGetDaysInMonth(dt.year, dt.month);
    if (days < 0) return days;
    // The date rolls over by hand: April 30 (30 days) becomes May 1, and December 31 becomes
    // January 1 of the next year.
    if (dt.day < days) {
      target.day = uint16_t(dt.day + 1);
    } else if (dt.month < 12) {
      target.day = 1;
      target.month = uint16_t(dt.month + 1);
    } else {
      target.day = 1;
      target.month = 1;
      target.year = uint16_t(dt.year + 1);
    }
  }
  target.hour = uint16_t(hour);
  target.minute = 0;
  target.second = 0;
  target.microsecond = 0;
  QuvRtcTick targetLocal = 0;
  rc = quvRtcGetTick(&target, &targetLocal);
  if (rc != 0) return rc;
  QuvRtcTick targetUtc = 0;
  rc = quvRtcConvertLocalTimeToUtc(&targetLocal, &targetUtc);
  if (rc != 0) return rc;

  // g in [-0.5, 0.5] in single precision (so 2^30 - 1 rounds to exactly +0.5), the offset in
  // double precision, the fraction of a microsecond dropped.
  const float g = float(NextRandom30()) * (1.0f / float(kRandomRange)) - 0.5f;
  // With spread 3600, r = kRandomRange/4 gives g = -0.25 and an offset of -1800 s; r = 0 gives
  // -3600 s.
  const double offsetSeconds = 2.0 * double(spread) * double(g);
  *next = QuvRtcTick(double(targetUtc) + offsetSeconds * double(kUsPerSecond));
  return 0;
}

// Clamped at 0, so a target already passed (say the offset put it before now) makes waitFor return
// at once and the cycle runs straight away.
int64_t UpdateTimer::GetWaitingTime(const QuvRtcTick* now, const QuvRtcTick* next) {
  if (now == nullptr || next == nullptr) return 0;
  return *next > *now ? int64_t(*next - *now) : 0;
}

// -------------------------------------------------------------------------------------------
// The timer.

int UpdateTimer::Initialize(Update::TaskManager* manager) {
  // If the dispatcher fails to initialise, the worker is never started.
  int rc = Initiliaze(manager);
  if (rc != 0) return rc;
  int32_t interval = kDailyInterval;
  // Nonzero when the key is missing or not a JSON integer; only then is the registry read.
  if (getConfiguration("interval", &interval) != 0) {
    quvRegMgrGetInt(kRegKeyUpdateInterval, &interval);  // left as it was when it cannot be read
  }
  // 0 selects daily mode; a negative interval cannot be waited for and is taken as daily too.
  if (interval <= 0) interval = kDailyInterval;
  m_worker.m_interval = interval;
  m_worker.m_trigger = this;
  return m_worker.Start();
}

int UpdateTimer::Finalize() {
  m_worker.Cancel();
  m_worker.Join();
  return 0;
}

int UpdateTimer::Check() {
  // The flag value 1 skips the system-software check; only the game-patch result is returned.
  if (Update::TaskManager::s_idu_flag != 1) checkSystemSoftwareUpdate();
  return checkGamePatchForRecentlyPlayedGame();
}

UpdateTimer::UpdateTimedWorker::UpdateTimedWorker()
    : mox::thread::Thread(kTriggerPriority, kTriggerStackSize, kTimerName) {
  pthread_mutexattr_t mutexAttr;
  quvPthreadMutexattrInit(&mutexAttr);
  quvPthreadMutexInit(&m_mutex, &mutexAttr, kTimerName);
  quvPthreadMutexattrDestroy(&mutexAttr);
  pthread_condattr_t condAttr;
  quvPthreadCondattrInit(&condAttr);
  quvPthreadCondInit(&m_cond, &condAttr, kTimerName);
  quvPthreadCondattrDestroy(&condAttr);
}

UpdateTimer::UpdateTimedWorker::~UpdateTimedWorker() {
  quvPthreadCondDestroy(&m_cond);
  quvPthreadMutexDestroy(&m_mutex);
}

void UpdateTimer::UpdateTimedWorker::Cancel() {
  // Run holds this mutex during a whole cycle, so Cancel blocks until the cycle returns.
  quvPthreadMutexLock(&m_mutex);
  m_stop = true;
  quvPthreadCondSignal(&m_cond);
  quvPthreadMutexUnlock(&m_mutex);
}

void UpdateTimer::UpdateTimedWorker::Wake() {
  quvPthreadMutexLock(&m_mutex);
  quvPthreadCondSignal(&m_cond);
  quvPthreadMutexUnlock(&m_mutex);
}

int64_t UpdateTimer::UpdateTimedWorker::getWaitingTime() {
  // The product is taken in 64 bits: 7200 s is 7,200,000,000 µs, which does not fit in 32 bits.
  if (m_interval != kDailyInterval) return int64_t(m_interval) * kUsPerSecond;
  QuvRtcTick now = 0;
  QuvRtcTick next = 0;
  if (quvRtcGetCurrentTick(&now) != 0 ||
      GetNextUpdateDateTime(&now, kDailyHour, m_spread, &next) != 0) {
    // Without a target the next try comes a day later rather than at once.
    return int64_t(kDailyInterval) * kUsPerSecond;
  }
  return GetWaitingTime(&now, &next);
}

bool UpdateTimer::UpdateTimedWorker::waitFor(int64_t us) {
  // A zero wait does not block at all; the current stop flag is returned, so a target that has
  // passed runs its cycle right away.
  if (us <= 0) return m_stop;
  // The deadline is fixed once, so every spurious wake-up waits for the same end point.
  const int64_t deadline = platform::clock::MonotonicUs() + us;
  // Read by the tests through Waiting() to tell a wait of its own from a wait inside a cycle.
  m_waiting = true;
  // Only the stop flag ends the worker; any other wake-up goes back to the same deadline.
  while (!m_stop) {
    const int rc = platform::clock::CondWaitUntil(&m_cond, &m_mutex, deadline, Stopping, &m_stop);
    if (rc == ETIMEDOUT) break;
  }
  m_waiting = false;
  return m_stop;
}

void UpdateTimer::UpdateTimedWorker::Run() {
  quvPthreadMutexLock(&m_mutex);
  while (!m_stop) {
    if (waitFor(getWaitingTime())) break;
    // The cycle runs with the mutex held: Cancel and Finalize wait until it has returned.
    if (Update::TaskManager::s_idu_flag != 1) m_trigger->checkSystemSoftwareUpdate();
    m_trigger->checkGamePatchForRecentlyPlayedGame();
    // Counted only after both checks have returned.
    m_cycles.fetch_add(1);
    // A daily target of 01:00 (offset -1 h) ends its cycle at about 01:00; the cool-down brings
    // the time to about 02:11, whose hour is not below 2, so the next target falls tomorrow and
    // not a second time tonight.
    if (m_interval == kDailyInterval && waitFor(kCoolDownUs)) break;
  }
  quvPthreadMutexUnlock(&m_mutex);
}

}  // namespace quv::Updater::Scheduler
