// The transfer service's start, stop and abort.
#include "pyrk/acts/obr_bdcopy.h"
#include "pyrk/base/obr_app_ut.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/base/obr_xml.h"
#include "pyrk/service/obr_history_manager.h"
#include "pyrk/service/obr_job_manager.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/service/quv_pyrk.h"

namespace {

// The abort waits for running tasks in this many pauses of this length.
constexpr int kAbortWaitRounds = 20;
// Twenty pauses of 100 ms bound the abort's wait at about two seconds.
constexpr unsigned kAbortWaitMs = 100;
// The HTTP layer's default priority and policy.
constexpr int kHttpDefault = -1;

}  // namespace

int32_t quvPyrkInit() {
  using namespace obr;
  // A second start while the task manager is initialized returns already-started and touches no
  // subsystem.
  if (ObrTaskManager::is_initialized()) return kObrErrAlreadyStarted;
  // A start after a stop builds the service afresh: its tasks may run again.
  ObrUT::clearShutdownRequest();
  // Subsystems start in this order, each returning its negative code at once on failure;
  // subsystems started before the failing one are not stopped here.
  int rc = ObrHeap::init(ObrHeap::kServiceHeapSize, ObrHeap::kServiceHeapName);
  if (rc < 0) return rc;
  if ((rc = ObrParamBase::init(false)) < 0) return rc;
  // The XML layer's init has no result checked.
  ObrXml::init();
  if ((rc = ObrHttp::init(kHttpDefault, kHttpDefault)) < 0) return rc;
  if ((rc = ObrJobManager::init()) < 0) return rc;
  if ((rc = ObrAppUT::Initialize()) < 0) return rc;
  if ((rc = ObrBdCopy::Initialize()) < 0) return rc;
  if ((rc = ObrTaskManager::initialize(false)) < 0) return rc;
  if ((rc = ObrTaskManager::startup()) < 0) return rc;
  // Positive results from the history manager are folded into 0.
  rc = ObrHistoryManager::init();
  return rc < 0 ? rc : 0;
}

int32_t quvPyrkTerm() {
  using namespace obr;
  if (!ObrTaskManager::is_initialized()) return kObrErrNotStarted;
  // The shutdown request is set first, then subsystems are torn down in exactly the reverse of
  // quvPyrkInit's order.
  ObrUT::requestShutdown();
  ObrHistoryManager::term();
  ObrTaskManager::shutdown();
  ObrBdCopy::Terminate();
  ObrAppUT::Terminate();
  ObrJobManager::term();
  ObrHttp::term();
  ObrXml::term();
  ObrParamBase::term();
  ObrHeap::term();
  return 0;
}

int32_t quvPyrkAbortAllTask() {
  using namespace obr;
  if (!ObrTaskManager::is_initialized()) return kObrErrNotStarted;
  // Abort stops work without tearing subsystems down; the shutdown request stays set until the
  // next quvPyrkInit clears it.
  ObrUT::requestShutdown();
  ObrJobManager::abort();
  ObrTaskManager::abort_all_task();
  int running = 0;
  // If the active count cannot be read, the abort returns 0 without waiting.
  if (ObrTaskManager::get_active_task_count(running) != 0) return 0;
  // Waiting ends when no task is active or after the last round; 0 is returned either way.
  for (int round = 0; round < kAbortWaitRounds && running > 0; ++round) {
    ObrUT::sleep(kAbortWaitMs);
    if (ObrTaskManager::get_active_task_count(running) != 0) break;
  }
  return 0;
}
