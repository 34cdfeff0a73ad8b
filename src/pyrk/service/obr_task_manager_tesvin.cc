// The task manager's progressive-install (Tesvin) operations: starting, creating and stopping
// Tesvin tasks, their cancel permission, progress, chunk-set sizes, suspension, and the
// operations by handle and by title that reach a task's engine.
#include "platform/clock.h"
#include "platform/log.h"
#include "pyrk/acts/obr_bdcopy.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/acts/obr_tesvin_state.h"
#include "pyrk/acts/obr_tesvin_ut.h"
#include "pyrk/base/obr_app_ut.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_pkg_information.h"
#include "pyrk/base/obr_qon_resolver.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/base/quv_qon_drm_content.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/service/obr_task_predicate.h"
#include "pyrk/tasks/obr_task.h"
#include "pyrk/tasks/obr_task_cnv.h"
#include "pyrk/tasks/obr_task_result.h"
#include "pyrk/tasks/obr_task_tesvin.h"

namespace obr {

namespace {

// The wait of startTesvinTask: its poll and its bound, in the daemon's clock.
constexpr unsigned kStartPollMs = 100;
// The wait is bounded at 10'000'000 µs, or 10 s; polled every 100 ms, the state is checked about
// 100 times before the wait gives up.
constexpr int64_t kStartWaitUs = 10'000'000;

// Used by the open wrapper when the running application has no content id.
constexpr char kDummyContentId[] = "AA0000-QUIB90000_00-TESVINDUMMY00000";

// The highest locus a caller may ask a prefetch for, and the one it may never ask.
constexpr uint8_t kMaxLocus = 3;
constexpr uint8_t kRefusedLocus = 1;
constexpr unsigned kMaxInstallSpeed = 2;

// Only negative results are mapped into the Tesvin error space; zero and positive values, such as
// counts, pass through unchanged.
int toTesvinError(int rc) {
  return rc < 0 ? ObrTaskErrorCnv::convertPyrkErrorToTesvinError(rc) : rc;
}

// A handle operation's common steps: the Tesvin task with the id (kTesvinErrNoTask), the call,
// a negative answer converted.
template <class Call>
int onTesvinTask(const ObrTaskManager& manager, int handle, Call call) {
  // kTesvinErrNoTask is already a Tesvin code and skips conversion; only the call's own negative
  // result goes through toTesvinError.
  ObrTaskTesvin* task = nullptr;
  if (!manager.findTesvinTask(handle, task)) return kTesvinErrNoTask;
  return toTesvinError(call(*task));
}

// A host operation's lookup: the title's Tesvin task id, then the task; unconverted errors.
int findTitleTask(const ObrTaskManager& manager, const char* titleId, ObrTaskTesvin*& out) {
  // Both lookups' errors reach the caller as they are. Callers convert only the task call's
  // result, so a missing title yields a pyrk error rather than a Tesvin one.
  int taskId = 0;
  if (int rc = manager.findTesvinTaskId(titleId, taskId); rc < 0) return rc;
  if (!manager.findTesvinTask(taskId, out)) return kObrErrNoSuchTask;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Control.

int ObrTaskManager::startTesvinTask(int taskId, bool prohibitCancel) {
  // A task absent from the download queue is rebuilt from its stored data by restoreTask and
  // handed to the dispatcher. If that hand-off fails, the rebuilt task is released here, since no
  // queue holds it.
  ObrTask* task = nullptr;
  if (!m_downloadExecutor.FindIf(task, ObrTaskPredicate::taskId(taskId))) {
    if (int rc = restoreTask(m_factory, taskId, task); rc < 0) return rc;
    if (int rc = m_dispatcher.Invoke(*task); rc < 0) {
      task->Release();
      return rc;
    }
  }
  // Cancel prohibition and top priority apply even when the task is already running; in that case
  // the call returns without starting or waiting.
  if (prohibitCancel) task->ProhibitCancel();
  if (int rc = setHighestPriority(*task); rc < 0) return rc;
  if (task->getState() == QUV_PYRK_TASK_STATE_RUNNING) return 0;
  if (int rc = task->Start(); rc < 0) return rc;
  // Start runs first, then the worker reservation; a failure in either returns before the wait.
  if (int rc = m_downloadExecutor.ReserveWorker(); rc < 0) return rc;

  // The wait holds the service lock, so it ends as soon as no worker can take the task: finished
  // or stopped again, held from the workers by somebody else, or shutting down; and after 10 s
  // in any case.
  const int64_t deadline = platform::clock::MonotonicUs() + kStartWaitUs;
  // The loop ends on the first of these: the task leaves WAITING, shutdown is requested, the
  // executor holds the task from fetch, or the deadline passes. Reaching the deadline is not an
  // error, and the function still returns 0.
  while (task->getState() == QUV_PYRK_TASK_STATE_WAITING && !ObrUT::isShutdownRequested() &&
         !m_downloadExecutor.IsFetchHeld(*task) && platform::clock::MonotonicUs() < deadline) {
    ObrUT::sleep(kStartPollMs);
  }
  return 0;
}

int ObrTaskManager::createTesvinTask(int downloadTaskId) {
  ObrTask* task = nullptr;
  // The factory creates the task from the given download task, and the dispatcher must then accept
  // it.
  if (int rc = m_factory.CreateNewTaskTesvin(downloadTaskId, task); rc < 0) return rc;
  if (int rc = m_dispatcher.Invoke(*task); rc < 0) {
    platform::Printf("Could not add new Tesvin task.\n");
    // Never queued, so nobody else holds it; its folder must not come back at the next start.
    m_factory.DeleteTaskFolder(task->getTaskId());
    // The folder is deleted before Release, while the task can still give its id.
    task->Release();
    return rc;
  }
  return 0;
}

int ObrTaskManager::stopBdCopy(const char* titleId) {
  ObrBdCopy* bdCopy = ObrBdCopy::GetInstance();
  if (!bdCopy) return kObrErrNotStarted;
  // The copy is stopped and closed before the task is looked up; a failure at either step returns
  // without touching the executor.
  if (int rc = bdCopy->Stop(); rc < 0) return rc;
  if (int rc = bdCopy->Close(); rc < 0) return rc;
  int taskId = 0;
  if (int rc = findTesvinTaskId(titleId, taskId); rc < 0) return rc;
  // A positive result from the executor's Stop is folded into 0.
  int rc = m_downloadExecutor.Stop(taskId);
  return rc < 0 ? rc : 0;
}

void ObrTaskManager::prioritizeDownloadGameAc(const obrstring& titleId) {
  // The manager's current m_priority is passed through to the executor unchanged.
  m_downloadExecutor.PrioritizeDownloadGameAc(titleId, m_priority);
}

int ObrTaskManager::allowCancelTesvinTask(const char* titleId) {
  if (!titleId) return kObrErrInvalidArgument;
  ObrTask* task = nullptr;
  // The predicate matches a Tesvin-type task by title id in the download queue; a title with no
  // such task gets kObrErrNoSuchTask.
  if (!findDownload(task, ObrTaskPredicate::titleId(ObrTask::kTypeTesvin, titleId))) {
    return kObrErrNoSuchTask;
  }
  task->AllowCancel();
  return 0;
}

int ObrTaskManager::getTesvinProgress(const char* contentId, QuvPyrkTaskProgress& out) {
  ObrTaskTesvin* task = nullptr;
  // The task is looked up by content id, not task id, and the engine's result is returned without
  // Tesvin conversion.
  if (!findTesvinTask(contentId, task)) return kObrErrNoSuchTask;
  return task->getProgress(out);
}

namespace {

// One of the two sizes of the chunk set.
int chunkSetSize(const ObrTaskManager& manager, int taskId, const obrvector<uint16_t>& chunkIds,
                 bool total, uint64_t& out) {
  // One GetTransferStatus call yields both sizes. The total flag picks which one reaches out, and
  // out is written only on success.
  return onTesvinTask(manager, taskId, [&](ObrTaskTesvin& task) {
    unsigned long long transferredBytes = 0, totalBytes = 0;
    int rc = task.GetTransferStatus(chunkIds, transferredBytes, totalBytes);
    if (rc < 0) return rc;
    out = total ? totalBytes : transferredBytes;
    return 0;
  });
}

}  // namespace

int ObrTaskManager::tesvinGetTotalSize(int taskId, const obrvector<uint16_t>& chunkIds,
                                       uint64_t& out) {
  return chunkSetSize(*this, taskId, chunkIds, true, out);
}

int ObrTaskManager::tesvinGetTransferredSize(int taskId, const obrvector<uint16_t>& chunkIds,
                                             uint64_t& out) {
  return chunkSetSize(*this, taskId, chunkIds, false, out);
}

namespace {

// Suspend or resume: the stored flag first, then the queued task told.
int setSuspended(const ObrTaskManager& manager, const char* titleId, bool suspended) {
  // The flag is stored before the task is told. If the store fails, the running task is left as it
  // was; if no task is queued, only the stored flag changes.
  if (!titleId) return kTesvinErrInvalidArgument;
  int taskId = 0;
  if (int rc = manager.findTesvinTaskId(titleId, taskId); rc < 0) return rc;
  if (int rc = ObrParamTransaction::set(taskId, kObrParamTesvinSuspended, suspended); rc < 0) {
    return rc;
  }
  ObrTaskTesvin* task = nullptr;
  if (manager.findTesvinTask(taskId, task)) {
    if (suspended) {
      task->Suspend();
    } else {
      task->Resume();
    }
  }
  return 0;
}

}  // namespace

int ObrTaskManager::tesvinSuspend(const char* titleId) {
  return setSuspended(*this, titleId, true);
}

int ObrTaskManager::tesvinResume(const char* titleId) {
  return setSuspended(*this, titleId, false);
}

// This reads only the stored flag, not the queued task, so it reflects what setSuspended stored.
int ObrTaskManager::tesvinIsSuspended(const char* titleId, bool& out) {
  if (!titleId) return kTesvinErrInvalidArgument;
  int taskId = 0;
  if (int rc = findTesvinTaskId(titleId, taskId); rc < 0) return rc;
  bool suspended = false;
  // A task that never stored the flag counts as not suspended: out is set to false and the call
  // succeeds.
  int rc = ObrParamExtraction::get(taskId, kObrParamTesvinSuspended, suspended);
  if (rc == kObrErrKeyAbsent) {
    out = false;
    return 0;
  }
  if (rc < 0) return rc;
  out = suspended;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Operations by handle: static wrappers.

int ObrTaskManager::tesvin_open(int& handle, const void*) {
  // The handle is bound to the content id of the running application. An error reading that id is
  // returned before any lookup, and an empty id is replaced by kDummyContentId.
  return locked([&](ObrTaskManager& m) {
    obrstring contentId;
    if (int rc = ObrAppUT::GetApplicationLaunchedContentId(contentId); rc < 0) return rc;
    if (contentId.empty()) contentId = kDummyContentId;
    return m.tesvinOpen(handle, contentId.c_str());
  });
}
// Each wrapper below passes its arguments to the member under locked and returns the member's
// result unchanged.
int ObrTaskManager::tesvin_close(int handle) {
  return locked([&](ObrTaskManager& m) { return m.tesvinClose(handle); });
}
int ObrTaskManager::tesvin_get_locus(int handle, const obrvector<uint16_t>& chunkIds,
                                     obrvector<int8_t>& loci) {
  return locked([&](ObrTaskManager& m) { return m.tesvinGetLocus(handle, chunkIds, loci); });
}
int ObrTaskManager::tesvin_set_todo_list(int handle, const obrvector<QuvTesvinToDo>& todo) {
  return locked([&](ObrTaskManager& m) { return m.tesvinSetToDoList(handle, todo); });
}
int ObrTaskManager::tesvin_get_todo_list(int handle, obrvector<QuvTesvinToDo>& todo,
                                         unsigned maxCount) {
  return locked([&](ObrTaskManager& m) { return m.tesvinGetToDoList(handle, todo, maxCount); });
}
int ObrTaskManager::tesvin_prefetch(int handle, const obrvector<uint16_t>& chunkIds, int8_t locus) {
  return locked([&](ObrTaskManager& m) { return m.tesvinPrefetch(handle, chunkIds, locus); });
}
int ObrTaskManager::tesvin_get_eta(int handle, const obrvector<uint16_t>& chunkIds,
                                   long long& seconds) {
  return locked([&](ObrTaskManager& m) { return m.tesvinGetEta(handle, chunkIds, seconds); });
}
int ObrTaskManager::tesvin_set_install_speed(int handle, int speed) {
  return locked([&](ObrTaskManager& m) { return m.tesvinSetInstallSpeed(handle, speed); });
}
int ObrTaskManager::tesvin_get_install_speed(int handle, int& speed) {
  return locked([&](ObrTaskManager& m) { return m.tesvinGetInstallSpeed(handle, speed); });
}
int ObrTaskManager::tesvin_set_language_mask(int handle, unsigned long long mask) {
  return locked([&](ObrTaskManager& m) { return m.tesvinSetLanguageMask(handle, mask); });
}
int ObrTaskManager::tesvin_get_language_mask(int handle, unsigned long long& mask) {
  return locked([&](ObrTaskManager& m) { return m.tesvinGetLanguageMask(handle, mask); });
}
int ObrTaskManager::tesvin_request_next_chunk(int handle, const void* option) {
  return locked([&](ObrTaskManager& m) { return m.tesvinRequestNextChunk(handle, option); });
}
int ObrTaskManager::tesvin_snapshot(int handle, const char* fileName) {
  return locked([&](ObrTaskManager& m) { return m.tesvinSnapshot(handle, fileName); });
}
int ObrTaskManager::tesvin_get_progress(int handle, const obrvector<uint16_t>& chunkIds,
                                        QuvTesvinProgress& out) {
  return locked([&](ObrTaskManager& m) { return m.tesvinGetProgress(handle, chunkIds, out); });
}
int ObrTaskManager::tesvin_request_next_chunk_by_host(const char* titleId, unsigned count,
                                                      unsigned& requested) {
  return locked(
      [&](ObrTaskManager& m) { return m.tesvinRequestNextChunks(titleId, count, requested); });
}
int ObrTaskManager::tesvin_snapshot_by_host(const char* titleId, const char* destination) {
  // The by-host snapshot asks the queued task's engine to write the file. tesvin_snapshot by
  // title, below, builds it from the stored keys and the package instead, without the live task.
  return locked([&](ObrTaskManager& m) { return m.tesvinCreateSnapshot(titleId, destination); });
}
int ObrTaskManager::tesvin_snapshot(const char* titleId, const char* destination) {
  return locked([&](ObrTaskManager& m) { return m.tesvinSnapshot(titleId, destination); });
}
int ObrTaskManager::tesvin_setup_chunk_info(const char* first, const char* second) {
  return locked([&](ObrTaskManager& m) { return m.tesvinSetupChunkInfo(first, second); });
}

// ---------------------------------------------------------------------------------------------
// Operations by handle: members.

int ObrTaskManager::tesvinOpen(int& handle, const char* contentId) {
  ObrTaskTesvin* task = nullptr;
  // The handle handed out is the task id itself, so every later handle operation finds the task by
  // that id. A content id with no Tesvin task gives kTesvinErrNoState.
  if (!findTesvinTask(contentId, task)) return kTesvinErrNoState;
  handle = task->getTaskId();
  return 0;
}

int ObrTaskManager::tesvinClose(int handle) {
  ObrTaskTesvin* task = nullptr;
  if (!findTesvinTask(handle, task)) return kTesvinErrNoTask;
  // Close releases nothing; it only reports kTesvinErrNoState when the task has no Tesvin state.
  return task->hasTesvin() ? 0 : kTesvinErrNoState;
}

int ObrTaskManager::tesvinGetLocus(int handle, const obrvector<uint16_t>& chunkIds,
                                   obrvector<int8_t>& loci) {
  return onTesvinTask(*this, handle,
                      [&](ObrTaskTesvin& task) { return task.getLocus(chunkIds, loci); });
}

int ObrTaskManager::tesvinSetToDoList(int handle, const obrvector<QuvTesvinToDo>& todo) {
  return onTesvinTask(*this, handle, [&](ObrTaskTesvin& task) { return task.setTodoList(todo); });
}

int ObrTaskManager::tesvinGetToDoList(int handle, obrvector<QuvTesvinToDo>& todo,
                                      unsigned maxCount) {
  return onTesvinTask(*this, handle,
                      [&](ObrTaskTesvin& task) { return task.getTodoList(todo, maxCount); });
}

int ObrTaskManager::tesvinPrefetch(int handle, const obrvector<uint16_t>& chunkIds, int8_t locus) {
  return onTesvinTask(*this, handle, [&](ObrTaskTesvin& task) {
    // The int8_t locus is compared as unsigned: 0, 2 and 3 pass and 1 is refused. A negative value
    // such as -1 becomes 255 and fails the bound of 3.
    const uint8_t asked = uint8_t(locus);
    if (asked > kMaxLocus || asked == kRefusedLocus) return kTesvinErrBadLocus;
    return task.prefetch(chunkIds, locus);
  });
}

int ObrTaskManager::tesvinGetEta(int handle, const obrvector<uint16_t>& chunkIds,
                                 long long& seconds) {
  return onTesvinTask(*this, handle,
                      [&](ObrTaskTesvin& task) { return task.getEta(chunkIds, seconds); });
}

int ObrTaskManager::tesvinSetInstallSpeed(int handle, int speed) {
  return onTesvinTask(*this, handle, [&](ObrTaskTesvin& task) {
    // Casting to unsigned lets one check cover both ends: 0 to 2 pass, while -1 becomes a huge
    // value above kMaxInstallSpeed.
    if (unsigned(speed) > kMaxInstallSpeed) return kTesvinErrBadSpeed;
    return task.setInstallSpeed(speed);
  });
}

int ObrTaskManager::tesvinGetInstallSpeed(int handle, int& speed) {
  return onTesvinTask(*this, handle,
                      [&](ObrTaskTesvin& task) { return task.getInstallSpeed(speed); });
}

int ObrTaskManager::tesvinSetLanguageMask(int handle, unsigned long long mask) {
  return onTesvinTask(*this, handle,
                      [&](ObrTaskTesvin& task) { return task.setLanguageMask(mask); });
}

int ObrTaskManager::tesvinGetLanguageMask(int handle, unsigned long long& mask) {
  return onTesvinTask(*this, handle,
                      [&](ObrTaskTesvin& task) { return task.getLanguageMask(mask); });
}

int ObrTaskManager::tesvinRequestNextChunk(int handle, const void* option) {
  return onTesvinTask(*this, handle, [&](ObrTaskTesvin& task) {
    // Any non-null option is refused; only the null form requests the next chunk.
    if (option) return kTesvinErrInvalidArgument;
    return task.requestNextChunk();
  });
}

int ObrTaskManager::tesvinSnapshot(int handle, const char* fileName) {
  return onTesvinTask(*this, handle, [&](ObrTaskTesvin& task) {
    int rc = task.snapshotByFilename(fileName);
    // kObrErrInvalidState from the engine counts as success before conversion, so the caller sees
    // 0 for it.
    return rc == kObrErrInvalidState ? 0 : rc;
  });
}

int ObrTaskManager::tesvinGetProgress(int handle, const obrvector<uint16_t>& chunkIds,
                                      QuvTesvinProgress& out) {
  return onTesvinTask(*this, handle, [&](ObrTaskTesvin& task) {
    unsigned long long transferred = 0, total = 0;
    int rc = task.GetTransferStatus(chunkIds, transferred, total);
    if (rc < 0) return rc;
    out.progressSize = transferred;
    out.totalSize = total;
    // rc can be positive here and is returned as it is, after out has been filled.
    return rc;
  });
}

// ---------------------------------------------------------------------------------------------
// Operations by title.

int ObrTaskManager::tesvinRequestNextChunks(const char* titleId, unsigned count,
                                            unsigned& requested) {
  if (!titleId) return kTesvinErrInvalidArgument;
  // A zero count succeeds at once, before the title is looked up, and leaves requested unwritten.
  if (count == 0) return 0;
  ObrTaskTesvin* task = nullptr;
  if (int rc = findTitleTask(*this, titleId, task); rc < 0) return rc;
  int rc = task->RequestNextChunks(count, requested);
  // Positive results are folded into 0, and only negative ones are converted.
  return rc < 0 ? toTesvinError(rc) : 0;
}

int ObrTaskManager::tesvinCreateSnapshot(const char* titleId, const char* destination) {
  if (!titleId || !destination) return kTesvinErrInvalidArgument;
  ObrTaskTesvin* task = nullptr;
  if (int rc = findTitleTask(*this, titleId, task); rc < 0) return rc;
  int rc = task->snapshot(destination);
  return rc < 0 ? toTesvinError(rc) : 0;
}

namespace {

// What the stored-state snapshot reads of a task, in the engine's terms.
struct StoredState {
  unsigned long long mask = 0;
  obrvector<QuvTesvinToDo> todo;
  obrvector<int8_t> loci;
};

// Reads the package's chunk table into the resolver: kObrErrNoAct when its header names none.
int loadChunkTable(const obrstring& packagePath, ObrTesvinChunkResolver& resolver) {
  ObrFileReader reader(nullptr);
  int rc = reader.open(packagePath.c_str(), 0);
  if (rc < 0) return rc;
  ObrPkgInformation info;
  rc = ObrQonResolver::GetPkgInfo(reader, info);
  // A header whose entry table has no chunk table's entry.
  if (rc == kQuvQonDrmErrNoEntry) return kObrErrNoAct;
  if (rc < 0) return rc;
  // A header that has the entry but marks the chunk table absent is treated the same way.
  if (!info.m_tesvinFirst.m_present) return kObrErrNoAct;
  return resolver.Load(reader, info.m_tesvinFirst.m_offset, info.m_tesvinFirst.m_size);
}

int readStoredState(int taskId, ObrTesvinChunkResolver& resolver, StoredState& out) {
  ObrParamExtraction param(taskId);
  if (int rc = param.open(); rc < 0) return rc;
  obrstring packagePath;
  if (int rc = param.get(ObrParamItemDestination(0), packagePath); rc < 0) return rc;
  // The package path comes from the task's first destination item. Its chunk table must load
  // before the scenario fallback below, which resolves through the resolver.
  if (int rc = loadChunkTable(packagePath, resolver); rc < 0) return rc;
  if (int rc = param.get(kObrParamLanguageMask, out.mask); rc < 0) return rc;
  // Any failure reading the stored to-do list, not only an absent key, falls back to the full
  // scenario named by the stored scenario label.
  if (param.get(kObrParamTesvinToDo, out.todo) < 0) {
    obrstring label;
    if (int rc = param.get(kObrParamScenarioId, label); rc < 0) return rc;
    uint16_t scenario = 0;
    if (int rc = ObrTesvinUT::GetScenarioId(label, resolver, scenario); rc < 0) return rc;
    if (int rc = resolver.getScenario(out.todo, scenario); rc < 0) return rc;
  }
  // Unreadable loci fall back to every chunk marked not downloaded, one entry per chunk in the
  // table; a table with zero chunks gives kObrErrNoChunkTable.
  if (param.get(kObrParamChunkLoci, out.loci) < 0) {
    const unsigned count = resolver.getChunkCount();
    if (count == 0) return kObrErrNoChunkTable;
    out.loci.assign(count, OBR_TESVIN_LOCUS_NOT_DOWNLOADED);
  }
  return 0;
}

}  // namespace

int ObrTaskManager::tesvinSnapshot(const char* titleId, const char* destination) {
  if (!titleId || !destination) return kTesvinErrInvalidArgument;
  int taskId = 0;
  if (int rc = findTesvinTaskId(titleId, taskId); rc < 0) return rc;
  // The snapshot is built from the database and package alone, whether or not the task is queued;
  // the live task's in-memory state is not consulted.
  ObrTesvinChunkResolver resolver;
  StoredState stored;
  if (int rc = readStoredState(taskId, resolver, stored); rc < 0) return rc;
  ObrTesvinState state;
  if (int rc = state.setLanguageMask(stored.mask); rc < 0) return rc;
  if (int rc = state.setChunkList(resolver.getChunkList()); rc < 0) return rc;
  if (int rc = state.assignChunkStatus(stored.loci); rc < 0) return rc;
  if (int rc = state.setTodoList(stored.todo); rc < 0) return rc;
  return state.snapshot(destination);
}

int ObrTaskManager::tesvinSetupChunkInfo(const char*, const char*) {
  // Both arguments are ignored, and the call always fails with kObrErrNotSupported.
  return kObrErrNotSupported;
}

}  // namespace obr
