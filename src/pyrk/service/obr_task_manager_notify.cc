// The game, disc and system notifications of the system shell: each acts on the title's Tesvin
// task, the disc copy, the priorities of the title's add-ons and the launched applications, and
// passes the game event on to the Tesvin tasks, whose running acts react to it.
#include "pyrk/acts/obr_bdcopy.h"
#include "pyrk/base/obr_app_ut.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task_value_validator.h"

namespace obr {

namespace {

// Turns the system shell's notifications about a game's disc, boot, start, stop, suspend, resume
// and deletion into actions on the disc-copy facade, the title's Tesvin task and the download
// executor. Each static wrapper runs its member through locked. The will-start and stopped
// wrappers first update the launched-application list outside that call, because a waiting Tesvin
// act reads that list. The members check the title id and boot type, then drive the disc copy:
// open and rip, stop, resume ripping, game copy, or abort. Several of them end by passing the
// event to m_downloadExecutor. Boot types are tested partly by numeric range, so the enumerators'
// order matters.
bool validTitle(const char* titleId) {
  return ObrTaskValueValidator::isValidTitleId(titleId);
}

// Inclusive at both ends and compared as integers, so the result follows the enumerators' numeric
// order rather than any named grouping.
bool inRange(QuvPyrkGameBootType bootType, int first, int last) {
  return bootType >= first && bootType <= last;
}

// The disc-copy facade's operation, its answer not wanted. The service builds the facade before
// the manager, so it is there whenever a notification reaches the manager.
template <class Operation>
void onBdCopy(Operation operation) {
  // The operation takes a reference, so it never sees a null facade; with no instance it is
  // skipped silently, and callers report success either way.
  if (ObrBdCopy* bdCopy = ObrBdCopy::GetInstance()) operation(*bdCopy);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Static wrappers.

int ObrTaskManager::notify_game_disc_inserted(const char* titleId) {
  // The member runs inside locked, and its return code goes back to the caller unchanged.
  return locked([&](ObrTaskManager& m) { return m.notifyGameDiscInserted(titleId); });
}
int ObrTaskManager::notify_game_disc_ejected(const char* titleId) {
  return locked([&](ObrTaskManager& m) { return m.notifyGameDiscEjected(titleId); });
}
int ObrTaskManager::notify_game_start_boot(const char* titleId, QuvPyrkGameBootType bootType) {
  return locked([&](ObrTaskManager& m) { return m.notifyGameStartBoot(titleId, bootType); });
}
int ObrTaskManager::notify_game_stop_boot(const char* titleId, QuvPyrkGameBootType bootType) {
  return locked([&](ObrTaskManager& m) { return m.notifyGameStopBoot(titleId, bootType); });
}
int ObrTaskManager::notify_game_will_start(const char* titleId, QuvPyrkGameBootType bootType) {
  // The null check must come here because AddLaunchedApplication runs before the member's own
  // validTitle check.
  if (!titleId) return kObrErrInvalidArgument;
  // Before the service lock: a will-start waits for its Tesvin task to run, and the task's act
  // asks whether its game runs.
  if (int rc = ObrAppUT::AddLaunchedApplication(titleId); rc < 0) return rc;
  return locked([&](ObrTaskManager& m) { return m.notifyGameWillStart(titleId, bootType); });
}
int ObrTaskManager::notify_game_stopped(const char* titleId, QuvPyrkGameBootType bootType) {
  if (!titleId) return kObrErrInvalidArgument;
  // This mirrors will-start: removal happens outside locked, and a failed removal returns before
  // the member runs, so the title's Tesvin task is not allowed to cancel.
  if (int rc = ObrAppUT::RemoveLaunchedApplication(titleId); rc < 0) return rc;
  return locked([&](ObrTaskManager& m) { return m.notifyGameStopped(titleId, bootType); });
}
int ObrTaskManager::notify_game_will_resume(const char* titleId, QuvPyrkGameBootType bootType) {
  return locked([&](ObrTaskManager& m) { return m.notifyGameWillResume(titleId, bootType); });
}
int ObrTaskManager::notify_game_suspended(const char* titleId, QuvPyrkGameBootType bootType) {
  return locked([&](ObrTaskManager& m) { return m.notifyGameSuspended(titleId, bootType); });
}
int ObrTaskManager::notify_game_will_delete(const char* titleId) {
  return locked([&](ObrTaskManager& m) { return m.notifyGameWillDelete(titleId); });
}
int ObrTaskManager::notify_system_ready() {
  // This takes serviceLock directly instead of going through locked, and sets the ready flag in
  // ObrUT; the member notifySystemReady is not called from here.
  mox::thread::ScopedLock<mox::thread::RMutex> lock(serviceLock());
  ObrUT::setSystemReady();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Members.

int ObrTaskManager::notifyGameDiscInserted(const char* titleId) {
  if (!validTitle(titleId)) return kObrErrInvalidArgument;
  int taskId = 0;
  // A title without a Tesvin task fails the whole insertion before the disc copy is touched.
  if (int rc = findTesvinTaskId(titleId, taskId); rc < 0) return rc;
  ObrBdCopy* bdCopy = ObrBdCopy::GetInstance();
  if (!bdCopy) return kObrErrNotStarted;
  // The order matters: the facade opens the title before ripping starts, and the Tesvin task
  // starts only after ripping has begun. A failure at any step returns before the executor hears
  // of the disc.
  if (int rc = bdCopy->Open(titleId); rc < 0) return rc;
  if (int rc = bdCopy->StartRipping(); rc < 0) return rc;
  // This passes false, while will-start passes true for the same task.
  if (int rc = startTesvinTask(taskId, false); rc < 0) return rc;
  m_downloadExecutor.GameDiscInserted(titleId);
  return 0;
}

int ObrTaskManager::notifyGameDiscEjected(const char* titleId) {
  if (!validTitle(titleId)) return kObrErrInvalidArgument;
  // The executor is told of the ejection even when stopping the copy fails, and that failure code
  // is what this returns.
  const int rc = stopBdCopy(titleId);
  m_downloadExecutor.GameDiscEjected(titleId);
  return rc;
}

int ObrTaskManager::notifyGameStartBoot(const char* titleId, QuvPyrkGameBootType bootType) {
  if (!validTitle(titleId)) return kObrErrInvalidArgument;
  // Boot types 2 to 4 succeed with no disc action. Only DISC touches the copy, stopping it while
  // the disc game boots; any other value is rejected.
  if (inRange(bootType, QUV_PYRK_GAME_BOOT_TYPE_2, QUV_PYRK_GAME_BOOT_TYPE_4)) return 0;
  if (bootType != QUV_PYRK_GAME_BOOT_TYPE_DISC) return kObrErrInvalidArgument;
  onBdCopy([](ObrBdCopy& bdCopy) { bdCopy.Stop(); });
  return 0;
}

int ObrTaskManager::notifyGameStopBoot(const char* titleId, QuvPyrkGameBootType bootType) {
  if (!validTitle(titleId)) return kObrErrInvalidArgument;
  if (inRange(bootType, QUV_PYRK_GAME_BOOT_TYPE_2, QUV_PYRK_GAME_BOOT_TYPE_4)) return 0;
  if (bootType != QUV_PYRK_GAME_BOOT_TYPE_DISC) return kObrErrInvalidArgument;
  // This undoes start-boot: ripping resumes when a disc boot is stopped.
  onBdCopy([](ObrBdCopy& bdCopy) { bdCopy.StartRipping(); });
  return 0;
}

int ObrTaskManager::notifyGameWillStart(const char* titleId, QuvPyrkGameBootType bootType) {
  if (!validTitle(titleId) ||
      !inRange(bootType, QUV_PYRK_GAME_BOOT_TYPE_DISC, QUV_PYRK_GAME_BOOT_TYPE_4)) {
    return kObrErrInvalidArgument;
  }
  // Every accepted type except TYPE_4 tries to start the title's Tesvin task.
  if (bootType != QUV_PYRK_GAME_BOOT_TYPE_4) {
    int taskId = 0;
    // The game waits for nothing here: a task that cannot start leaves the game to start.
    if (findTesvinTaskId(titleId, taskId) == 0) startTesvinTask(taskId, true);
  }
  // Only a disc game switches the facade from ripping to game copy.
  if (bootType == QUV_PYRK_GAME_BOOT_TYPE_DISC) {
    onBdCopy([](ObrBdCopy& bdCopy) { bdCopy.StartGameCopy(); });
  }
  // DISC and TYPE_2 raise the title's add-on downloads; the executor hears of the start for every
  // accepted type.
  if (bootType == QUV_PYRK_GAME_BOOT_TYPE_DISC || bootType == QUV_PYRK_GAME_BOOT_TYPE_2) {
    prioritizeDownloadGameAc(titleId);
  }
  m_downloadExecutor.GameWillStart(titleId);
  return 0;
}

int ObrTaskManager::notifyGameStopped(const char* titleId, QuvPyrkGameBootType bootType) {
  if (!validTitle(titleId)) return kObrErrInvalidArgument;
  // The accepted range here ends at TYPE_3, whereas will-start's ends at TYPE_4.
  if (!inRange(bootType, QUV_PYRK_GAME_BOOT_TYPE_DISC, QUV_PYRK_GAME_BOOT_TYPE_3)) {
    return kObrErrInvalidArgument;
  }
  // This runs before the disc step, so it happens whether or not the facade exists.
  allowCancelTesvinTask(titleId);
  if (bootType == QUV_PYRK_GAME_BOOT_TYPE_DISC) {
    // A stopped disc game hands the disc back to ripping.
    onBdCopy([](ObrBdCopy& bdCopy) { bdCopy.StartRipping(); });
  }
  m_downloadExecutor.GameStopped(titleId);
  return 0;
}

int ObrTaskManager::notifyGameWillResume(const char* titleId, QuvPyrkGameBootType bootType) {
  if (!validTitle(titleId)) return kObrErrInvalidArgument;
  // Only DISC and TYPE_2 are accepted. A disc game resumes the game copy, while a TYPE_2 resume
  // only reaches the executor.
  if (bootType == QUV_PYRK_GAME_BOOT_TYPE_DISC) {
    onBdCopy([](ObrBdCopy& bdCopy) { bdCopy.StartGameCopy(); });
  } else if (bootType != QUV_PYRK_GAME_BOOT_TYPE_2) {
    return kObrErrInvalidArgument;
  }
  m_downloadExecutor.GameWillResume(titleId);
  return 0;
}

int ObrTaskManager::notifyGameSuspended(const char* titleId, QuvPyrkGameBootType bootType) {
  if (!validTitle(titleId)) return kObrErrInvalidArgument;
  // Suspend mirrors resume: the disc returns to ripping while the game is off.
  if (bootType == QUV_PYRK_GAME_BOOT_TYPE_DISC) {
    onBdCopy([](ObrBdCopy& bdCopy) { bdCopy.StartRipping(); });
  } else if (bootType != QUV_PYRK_GAME_BOOT_TYPE_2) {
    return kObrErrInvalidArgument;
  }
  m_downloadExecutor.GameSuspended(titleId);
  return 0;
}

int ObrTaskManager::notifyGameWillDelete(const char* titleId) {
  if (!validTitle(titleId)) return kObrErrInvalidArgument;
  // titleId is captured by reference; onBdCopy calls the lambda at once, while the caller's
  // pointer is still live.
  onBdCopy([&](ObrBdCopy& bdCopy) { bdCopy.Abort(titleId); });
  return 0;
}

int ObrTaskManager::notifySystemReady() {
  return 0;
}

}  // namespace obr
