#include "pyrk/service/obr_task_manager.h"

#include <algorithm>
#include <new>

#include "core/quv_kernel.h"
#include "mox/dir.h"
#include "platform/beneath.h"
#include "platform/errno.h"
#include "pyrk/acts/obr_bdcopy.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_log.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/service/obr_task_predicate.h"
#include "pyrk/tasks/obr_task.h"
#include "pyrk/tasks/obr_task_cnv.h"
#include "pyrk/tasks/obr_task_content_id.h"
#include "pyrk/tasks/obr_task_factory.h"
#include "pyrk/tasks/obr_task_path_util.h"
#include "pyrk/tasks/obr_task_tesvin.h"

namespace obr {
namespace {

using RLock = mox::thread::ScopedLock<mox::thread::RMutex>;

// Built before main by the initialiser below (or by the first wrapper a static initialiser of
// another file calls) and never destroyed: a worker still running at exit may take it.
mox::thread::RMutex& ServiceLock() {
  static mox::thread::RMutex& lock = *new mox::thread::RMutex("QuvTophRMutexUpdate");
  return lock;
}
[[maybe_unused]] const bool kServiceLockBuilt = (ServiceLock(), true);

// Locations of the restore's lines: a stored task of an unknown kind; a task whose database came
// back from its older copy; a task dropped because no copy of its database reads; a task kept
// as it lies because its older copy could not be made current.
constexpr int kLocUnknownKind = 341;
constexpr int kLocOlderCopy = 342;
constexpr int kLocNoCopy = 343;
constexpr int kLocRepairFailed = 344;

// The keys without which no task restores (ObrTask::Restore): a copy that lacks one is not a
// task's database, whatever its chunks look like (a copy cut between two chunks, or zeroed).
constexpr ObrParamKey kRestoreKeys[] = {kObrParamKind,   kObrParamSubType,     kObrParamState,
                                        kObrParamHidden, kObrParamReserved102, kObrParamResult};

// A crash or damage from outside can leave a task's current database copy unreadable (cut,
// zeroed, overwritten), or cut exactly at a chunk's end so that it reads but lacks keys that its
// registration wrote (ObrTaskFactory::HoldsRegistration), beside a whole older one. The task
// then comes back from the older copy: one commit older, its stored offsets are lower, so a resume
// writes bytes again rather than skip any. A task neither of whose copies reads is dropped, and the
// line names it. A folder without any copy is a registration that never committed: nothing to say.
// False when the older copy could not be made current (the disk failed): the folder then stays as
// it lies, for a later start to try again, rather than go with the one copy that reads.
bool RepairDatabase(int taskId) {
  const int rc =
      ObrParamTransaction::repair(taskId, kRestoreKeys, &ObrTaskFactory::HoldsRegistration);
  if (rc == ObrParamTransaction::kOtherCopyTaken) {
    ObrLogError(kObrUnitTask, kLocOlderCopy, "task %08x restored from its older database copy\n",
                unsigned(taskId));
  } else if (rc == kObrErrShortIo) {
    ObrLogError(kObrUnitTask, kLocNoCopy, "task %08x dropped: no copy of its database reads\n",
                unsigned(taskId));
  } else if (rc < 0 && rc != quvKernelError(platform::kENOENT)) {
    ObrLogError(kObrUnitTask, kLocRepairFailed,
                "task %08x kept: its older database copy could not be made current (%x)\n",
                unsigned(taskId), unsigned(rc));
    return false;
  }
  return true;
}

constexpr int kKindDownload = 1;
constexpr int kKindUpload = 2;
constexpr int kKindTesvin = 3;
constexpr int kSourceNetwork = 0;
// Tesvin types that come back: disc copy, network, local media.
constexpr int kTesvinTypes[] = {1, 2, 4};

}  // namespace

ObrTaskManager* ObrTaskManager::m_instance = nullptr;

ObrTaskManager::ObrTaskManager()
    : m_factory(m_broadcaster),
      m_downloadQueue(kDownloadQueueMax, kDownloadQueueUnfinishedMax),
      m_tesvinQueue(kTesvinQueueMax, kTesvinQueueUnfinishedMax),
      m_uploadQueue(kUploadQueueMax, kUploadQueueUnfinishedMax),
      m_downloadExecutor(m_downloadQueue, m_tesvinQueue, m_factory),
      m_uploadExecutor(m_uploadQueue),
      m_dispatcher(m_downloadExecutor, m_uploadExecutor) {
  m_downloadQueue.addListener(*this);
  m_tesvinQueue.addListener(*this);
  m_uploadQueue.addListener(*this);
}

ObrTaskManager::~ObrTaskManager() {
  // No run may outlive the tasks released below.
  m_downloadExecutor.Shutdown();
  m_uploadExecutor.Shutdown();
  m_downloadQueue.removeListener(*this);
  m_tesvinQueue.removeListener(*this);
  m_uploadQueue.removeListener(*this);
  ObrTaskList tasks;
  m_downloadExecutor.Remove(tasks);
  m_uploadExecutor.Remove(tasks);
  for (ObrTask* task : tasks) releaseRemovedTask(*task);
  // What is left are dropped tasks that a fetch lock of ours kept: the last lock releases each.
  for (const FetchLock& lock : m_fetchLocks) {
    if (lock.task->lowerFetchLock()) lock.task->Release();
  }
}

mox::thread::RMutex& ObrTaskManager::serviceLock() {
  return ServiceLock();
}

int ObrTaskManager::locked(const std::function<int(ObrTaskManager&)>& member) {
  RLock lock(ServiceLock());
  if (!m_instance) return kObrErrNotStarted;
  return member(*m_instance);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

bool ObrTaskManager::is_initialized() {
  RLock lock(ServiceLock());
  return m_instance != nullptr;
}

int ObrTaskManager::initialize(bool wipe) {
  // The start's undo of disc copies never meets the undo of a failed registration.
  RLock discCopies(discCopyLock());
  RLock lock(ServiceLock());
  if (m_instance) return kObrErrAlreadyStarted;
  // Taken from the heap here rather than by the class's new, which ends the process on an
  // exhausted heap.
  void* storage = ObrHeap::malloc(sizeof(ObrTaskManager));
  if (!storage) return kObrErrNoMemory;
  m_instance = ::new (storage) ObrTaskManager();
  return m_instance->Initialize(wipe);
}

int ObrTaskManager::startup() {
  return locked([](ObrTaskManager& m) { return m.Startup(); });
}

void ObrTaskManager::shutdown() {
  // A failed disc-copy registration's undo (after the service lock) ends before the service does.
  RLock discCopies(discCopyLock());
  RLock lock(ServiceLock());
  if (!m_instance) return;
  m_instance->Shutdown();
  delete m_instance;
  m_instance = nullptr;
}

void ObrTaskManager::abort_all_task() {
  locked([](ObrTaskManager& m) { return m.AbortAllTask(); });
}

bool ObrTaskManager::clear() {
  RLock lock(ServiceLock());
  if (m_instance) return false;
  mox::Dir::RemoveRecursive(kRootDir);
  return true;
}

int ObrTaskManager::Initialize(bool wipe) {
  int rc = 0;
  if (wipe && (rc = mox::Dir::RemoveRecursive(kRootDir)) < 0) return rc;
  if ((rc = ObrFileUT::CreateDirectory(kTaskDir)) < 0) return rc;
  mox::Dir::RemoveRecursive(kTrashDir);
  if ((rc = ObrFileUT::CreateDirectory(kTrashDir)) < 0) return rc;
  m_priority = 0;

  mox::Dir dir;
  if (dir.Open(kTaskDir) != 0) {
    finishDiscCopies();
    return 0;
  }
  mox::DirEnt entry;
  obrvector<int> leftovers;    // folders without a restorable task and without a delete marker
  obrvector<obrstring> named;  // the working files of the restored images
  while (dir.Read(&entry) == 0) {
    if (entry.kind != 0 || entry.name.empty() || entry.name[0] == '.') continue;
    int taskId = 0;
    if (ObrTaskValueCnv::ConvertStringToTaskId(obrstring(entry.name.c_str()), taskId) != 0) {
      continue;
    }
    bool restorable = false;
    const bool repaired = isMarkedDeleted(taskId) || RepairDatabase(taskId);
    {
      ObrParamExtraction param(taskId);
      restorable = param.open() == 0 && IsRestorable(taskId, param);
    }
    ObrTask* task = nullptr;
    if (!restorable || restoreTask(m_factory, taskId, task) != 0) {
      if (repaired && !isMarkedDeleted(taskId)) leftovers.push_back(taskId);
      continue;
    }
    ObrTaskWorkDirectory::getWorkingFiles(taskId, named);
    raisePriorityCounter(task->getPriority());
    if (m_dispatcher.Invoke(*task) != 0) task->Release();
  }
  dir.Close();
  // A registration cut short, or a task no start-up brings back: its folder (and the working
  // files it names) would only keep its id taken for ever.
  for (int taskId : leftovers) removeTaskFolder(taskId);
  removeStrayWorkingFiles(named);
  finishDiscCopies();
  return 0;
}

bool ObrTaskManager::isMarkedDeleted(int taskId) {
  obrstring deleteFlag;
  return ObrTaskWorkDirectory::getDeleteFlagFilePath(taskId, deleteFlag) == 0 &&
         mox::Dir::IsExist(deleteFlag.c_str());
}

void ObrTaskManager::removeTaskFolder(int taskId) {
  ObrTaskWorkDirectory::removeWorkingFiles(taskId);
  obrstring folder;
  if (ObrTaskPathUtil::GetTaskWorkDirectoryName(taskId, folder) != 0) return;
  mox::Dir::RemoveRecursive(folder.c_str());
}

void ObrTaskManager::removeStrayWorkingFiles(const obrvector<obrstring>& named) {
  // Every working file of the daemon's own in the update folder that no restored image names was
  // left by a registration that a crash cut short before its database named it, or by an
  // unregistration cut short between its marker and its removal. Others may keep files in a
  // shared update folder, as many as they like: each entry is judged and removed as the folder is
  // read, nothing of the listing is kept, and another user's entry is left as it stands.
  const std::string folder = std::string(kUpdateDir) + "/";
  platform::beneath::ListBeneath(kUpdateDir, [&](int fd, const char* name) {
    if (!ObrTaskWorkDirectory::isWorkingFileName(name) ||
        platform::beneath::CheckOwnEntryAt(fd, name) != 0) {
      return true;
    }
    const std::string path = folder + name;
    const bool kept = std::any_of(named.begin(), named.end(), [&path](const obrstring& working) {
      return working.size() == path.size() && working.compare(0, path.size(), path.c_str()) == 0;
    });
    // A folder at such a name is not removed (unlinkat refuses it).
    if (!kept) platform::beneath::RemoveAt(fd, name);
    return true;
  });
}

bool ObrTaskManager::IsRestorable(int taskId, const ObrParamExtraction& param) {
  if (isMarkedDeleted(taskId)) return false;
  uint32_t autoDelete = 0;
  if (param.get(kObrParamAutoDelete, &autoDelete, sizeof autoDelete) == 0 && autoDelete == 1) {
    return false;
  }
  int kind = 0;
  if (param.get(kObrParamKind, kind) != 0) return false;
  int value = 0;
  switch (kind) {
    case kKindUpload:
      return true;
    case kKindTesvin:
      return param.get(kObrParamTesvinType, value) == 0 &&
             std::find(std::begin(kTesvinTypes), std::end(kTesvinTypes), value) !=
                 std::end(kTesvinTypes) &&
             (value != OBR_TESVIN_TYPE_BD_COPY || DiscCopyFilesStand(taskId, param));
    case kKindDownload: {
      if (param.get(kObrParamSubType, value) != 0) return false;
      if (value != QUV_PYRK_TASK_SUB_TYPE_DAK) return true;
      // A system-software image from disc or USB storage only when finished, or stopped with
      // its image ready.
      if (param.get(kObrParamSourceType, value) != 0) return false;
      if (value == kSourceNetwork) return true;
      if (param.get(kObrParamState, value) != 0) return false;
      if (value == QUV_PYRK_TASK_STATE_FINISHED) return true;
      const int state = value;
      if (param.get(kObrParamRunStatus, value) != 0) return false;
      // Run status 4: finished, whatever state a crash left beside it (restoreTask).
      if (value == QUV_PYRK_TASK_RUN_STATE_DONE) return true;
      return state == QUV_PYRK_TASK_STATE_STOPPED && value == QUV_PYRK_TASK_RUN_STATE_IMAGE_READY;
    }
    default:
      ObrLogError(kObrUnitTask, kLocUnknownKind, "INTERNAL %x\n", unsigned(kObrParamKind.key));
      return false;
  }
}

int ObrTaskManager::Startup() {
  int rc = m_downloadExecutor.Startup();
  if (rc < 0) return rc;
  rc = m_uploadExecutor.Startup();
  return rc < 0 ? rc : 0;
}

int ObrTaskManager::Shutdown() {
  // At the service's end running acts are cancelled first, so that none keeps its worker (and
  // the end) waiting on a slow server; their tasks keep their stored states (ObrTask::execute).
  if (ObrUT::isShutdownRequested()) {
    m_downloadExecutor.StopAll(true);
    m_uploadExecutor.StopAll(true);
  }
  m_downloadExecutor.Shutdown();
  m_uploadExecutor.Shutdown();
  return 0;
}

int ObrTaskManager::AbortAllTask() {
  if (ObrBdCopy* bdCopy = ObrBdCopy::GetInstance()) bdCopy->Abort();
  m_downloadExecutor.Abort();
  m_uploadExecutor.Abort();
  m_downloadExecutor.StopAll(true);
  m_uploadExecutor.StopAll(true);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Static wrappers

int ObrTaskManager::register_listener(QuvPyrkTaskEventCallback callback, void* user) {
  return locked([&](ObrTaskManager& m) { return m.registListener(callback, user); });
}

int ObrTaskManager::unregister_listener(QuvPyrkTaskEventCallback callback, void* user) {
  return locked([&](ObrTaskManager& m) { return m.unregistListener(callback, user); });
}

int ObrTaskManager::get_task_param(int taskId, QuvPyrkTaskParam& out) {
  return locked([&](ObrTaskManager& m) { return m.getTaskParam(taskId, out); });
}

int ObrTaskManager::notify_event(int taskId, QuvPyrkNotifyEvent event, int arg) {
  return locked([&](ObrTaskManager& m) { return m.notifyEvent(taskId, event, arg); });
}

int ObrTaskManager::get_user_id(int taskId, int& out) {
  return locked([&](ObrTaskManager& m) { return m.getUserId(taskId, out); });
}

int ObrTaskManager::get_task_info_value_int(int taskId, QuvPyrkTaskInfoValueId id, long long& out,
                                            unsigned index) {
  return locked([&](ObrTaskManager& m) { return m.getTaskInfoValueInt(taskId, id, out, index); });
}

int ObrTaskManager::get_task_info_value_string(int taskId, QuvPyrkTaskInfoValueId id,
                                               obrstring& out, unsigned index) {
  return locked(
      [&](ObrTaskManager& m) { return m.getTaskInfoValueString(taskId, id, out, index); });
}

int ObrTaskManager::get_active_task_count(int& out) {
  return locked([&](ObrTaskManager& m) { return m.getActiveTaskCount(out); });
}

int ObrTaskManager::task_fetch_lock(int taskId) {
  return locked([&](ObrTaskManager& m) { return m.taskFetchLock(taskId); });
}

int ObrTaskManager::task_fetch_unlock(int taskId) {
  return locked([&](ObrTaskManager& m) { return m.taskFetchUnlock(taskId); });
}

int ObrTaskManager::remove_applied_patch(const char* titleId) {
  return locked([&](ObrTaskManager& m) { return m.removeAppliedPatch(titleId); });
}

// ---------------------------------------------------------------------------------------------
// Listeners, param words, notification events

int ObrTaskManager::registListener(QuvPyrkTaskEventCallback callback, void* user) {
  return m_broadcaster.AddListener(callback, user);
}

int ObrTaskManager::unregistListener(QuvPyrkTaskEventCallback callback, void* user) {
  m_broadcaster.RemoveListener(callback, user);
  return 0;
}

int ObrTaskManager::getTaskParam(int taskId, QuvPyrkTaskParam& out) const {
  return withTask(taskId, [&](ObrTask& task) {
    out = task.getParam();
    return 0;
  });
}

int ObrTaskManager::getParam(int taskId, QuvPyrkTaskParam& out) const {
  return getTaskParam(taskId, out);
}

int ObrTaskManager::notifyEvent(int taskId, QuvPyrkNotifyEvent event, int arg) {
  if (event == QUV_PYRK_NOTIFY_EVENT_IGNORED) return 0;
  ObrTask* task = nullptr;
  if (!findTask(taskId, task)) return kObrErrNoSuchTask;
  return task->notifyEvent(event, arg);
}

void ObrTaskManager::notifyListener(QuvPyrkTaskEventMsg msg, int taskId) {
  QuvPyrkTaskParam param{0};
  // Broadcast after the walk: a listener may walk the executors too.
  if (getTaskParam(taskId, param) == 0) m_broadcaster.Broadcast(msg, taskId, param);
}

void ObrTaskManager::notifyListener(QuvPyrkTaskEventMsg msg, int taskId,
                                    const QuvPyrkTaskParam& param) {
  m_broadcaster.Broadcast(msg, taskId, param);
}

void ObrTaskManager::insertedTask(const ObrTask& task) {
  m_broadcaster.Broadcast(QUV_PYRK_TASK_EVENT_ADDED, task.getTaskId(), task.getParam());
}

void ObrTaskManager::deletedTask(const ObrTask& task) {
  m_broadcaster.Broadcast(QUV_PYRK_TASK_EVENT_REMOVED, task.getTaskId(), task.getParam());
}

// ---------------------------------------------------------------------------------------------
// Information values, counts, fetch locks

int ObrTaskManager::getUserId(int taskId, int& out) const {
  return withTask(taskId, [&](ObrTask& task) { return task.getUserId(out); });
}

int ObrTaskManager::getTaskInfoValueInt(int taskId, QuvPyrkTaskInfoValueId id, long long& out,
                                        unsigned index) const {
  switch (id) {
    case QUV_PYRK_TASK_INFO_FREE_SPACE: {
      // The service's storage, whatever the task.
      unsigned long long free = 0;
      int rc = ObrFileUT::getAvailableFreeSpace(free);
      if (rc == 0) out = (long long)free;
      return rc;
    }
    case QUV_PYRK_TASK_INFO_ITEM_COUNT:
    case QUV_PYRK_TASK_INFO_TOTAL_SIZE:
    case QUV_PYRK_TASK_INFO_FORCED_UPDATE:
    case QUV_PYRK_TASK_INFO_SOURCE_TYPE:
    case QUV_PYRK_TASK_INFO_ITEM_SIZE:
    case QUV_PYRK_TASK_INFO_ITEM_WORD1:
    case QUV_PYRK_TASK_INFO_ITEM_WORD2:
      return withTask(taskId,
                      [&](ObrTask& task) { return task.getTaskInfoValueInt(id, out, index); });
    default:
      return kObrErrInvalidArgument;
  }
}

int ObrTaskManager::getTaskInfoValueString(int taskId, QuvPyrkTaskInfoValueId id, obrstring& out,
                                           unsigned index) const {
  return withTask(taskId,
                  [&](ObrTask& task) { return task.getTaskInfoValueString(id, out, index); });
}

int ObrTaskManager::getActiveTaskCount(int& out) const {
  int count = 0;
  auto running = [&](const ObrTask* task) {
    count += task->getState() == QUV_PYRK_TASK_STATE_RUNNING;
  };
  m_downloadExecutor.ForEach(std::function<void(const ObrTask*)>(running));
  m_uploadExecutor.ForEach(std::function<void(const ObrTask*)>(running));
  out = count;
  return 0;
}

ObrTaskQueue* ObrTaskManager::queueOf(const ObrTask& task) {
  switch (task.getType()) {
    case ObrTask::kTypeDownload:
      return &m_downloadQueue;
    case ObrTask::kTypeUpload:
      return &m_uploadQueue;
    case ObrTask::kTypeTesvin:
      return &m_tesvinQueue;
    default:
      return nullptr;
  }
}

ObrTaskPooledExecutor* ObrTaskManager::executorOf(const ObrTask& task) {
  if (task.getType() == ObrTask::kTypeUpload) return &m_uploadExecutor;
  return &m_downloadExecutor;
}

int ObrTaskManager::taskFetchLock(int taskId) {
  ObrTask* task = nullptr;
  if (!findTask(taskId, task)) return kObrErrNoSuchTask;
  ObrTaskQueue* queue = queueOf(*task);
  if (!queue) return kObrErrNoSuchTask;
  queue->fetchLock(*task);
  m_fetchLocks.push_back(FetchLock{taskId, task});
  return 0;
}

int ObrTaskManager::taskFetchUnlock(int taskId) {
  auto held = std::find_if(m_fetchLocks.rbegin(), m_fetchLocks.rend(),
                           [&](const FetchLock& lock) { return lock.taskId == taskId; });
  ObrTask* task = nullptr;
  bool queued = findTask(taskId, task);
  if (held == m_fetchLocks.rend()) {
    // Not ours to lower: a worker's hold or nothing at all.
    return queued && queueOf(*task) ? 0 : kObrErrNoSuchTask;
  }
  task = held->task;
  m_fetchLocks.erase(std::next(held).base());
  if (queued) {
    // Lowered and a worker woken, so that a waiting task does not wait for the next event.
    executorOf(*task)->allowTaskFetch(*task);
  } else if (task->lowerFetchLock()) {
    // A full queue dropped it while we held it, and ours was its last hold.
    task->Release();
  }
  return 0;
}

int ObrTaskManager::removeAppliedPatch(const char*) {
  return 0;
}

void ObrTaskManager::releaseRemovedTask(ObrTask& task) {
  m_downloadExecutor.WaitForWorkerDone(task);
  m_uploadExecutor.WaitForWorkerDone(task);
  std::erase_if(m_fetchLocks, [&](const FetchLock& lock) { return lock.task == &task; });
  task.Release();
}

// ---------------------------------------------------------------------------------------------
// Priorities

int ObrTaskManager::setHighestPriority(ObrTask& task) {
  // Advanced whatever follows, so that no two requests ever share a value.
  uint64_t priority = ++m_priority;
  int rc = ObrParamTransaction::set(task.getTaskId(), kObrParamPriority, &priority,
                                    unsigned(sizeof priority));
  if (rc != 0) return rc;
  task.setPriority(priority);
  return 0;
}

int ObrTaskManager::setHighestPriority(int taskId) {
  ObrTask* task = nullptr;
  if (!findTask(taskId, task)) return kObrErrNoSuchTask;
  return setHighestPriority(*task);
}

void ObrTaskManager::raisePriorityCounter(uint64_t priority) {
  m_priority = std::max(m_priority, priority);
}

// ---------------------------------------------------------------------------------------------
// Lookups

int ObrTaskManager::withTask(int taskId, const std::function<int(ObrTask&)>& fn) const {
  int rc = kObrErrNoSuchTask;
  // The work happens inside the predicate, under the executor's recursive mutex, which every
  // removal takes: the task cannot be taken out and released meanwhile.
  auto read = [&](ObrTask* task) {
    if (task->getTaskId() != taskId) return false;
    rc = fn(*task);
    return true;
  };
  ObrTask* found = nullptr;
  if (!m_downloadExecutor.FindIf(found, read)) m_uploadExecutor.FindIf(found, read);
  return rc;
}

bool ObrTaskManager::findDownload(ObrTask*& out,
                                  const std::function<bool(ObrTask*)>& predicate) const {
  ObrTask* found = nullptr;
  if (!m_downloadExecutor.FindIf(found, predicate)) return false;
  out = found;
  return true;
}

bool ObrTaskManager::findTask(int taskId, ObrTask*& out) const {
  ObrTaskPredicate::Fn match = ObrTaskPredicate::taskId(taskId);
  ObrTask* found = nullptr;
  if (!m_downloadExecutor.FindIf(found, match) && !m_uploadExecutor.FindIf(found, match)) {
    return false;
  }
  out = found;
  return true;
}

bool ObrTaskManager::findDownloadTask(const char* contentId, ObrTask*& out) const {
  ObrTaskContentId id;
  if (id.Assign(contentId) != 0) return false;
  return findDownload(out, ObrTaskPredicate::contentId(ObrTask::kTypeDownload, id));
}

bool ObrTaskManager::findDownloadTaskByContentId(const char* contentId, QuvPyrkTaskSubType subType,
                                                 ObrTask*& out) const {
  ObrTaskContentId id;
  if (id.Assign(contentId) != 0) return false;
  if (subType != QUV_PYRK_TASK_SUB_TYPE_GAME && subType != QUV_PYRK_TASK_SUB_TYPE_GAME_AC &&
      subType != QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH) {
    return false;
  }
  return findDownload(out, ObrTaskPredicate::downloadFamily(subType, id));
}

bool ObrTaskManager::findTesvinTask(const char* contentId, ObrTaskTesvin*& out) const {
  ObrTaskContentId id;
  if (id.Assign(contentId) != 0) return false;
  ObrTask* found = nullptr;
  if (!findDownload(found, ObrTaskPredicate::contentId(ObrTask::kTypeTesvin, id))) return false;
  out = static_cast<ObrTaskTesvin*>(found);
  return true;
}

bool ObrTaskManager::findTesvinTask(int taskId, ObrTaskTesvin*& out) const {
  ObrTask* found = nullptr;
  if (!findDownload(found, ObrTaskPredicate::taskIdOfKind(taskId, ObrTask::kTypeTesvin))) {
    return false;
  }
  out = static_cast<ObrTaskTesvin*>(found);
  return true;
}

int ObrTaskManager::findTesvinTaskId(const char* titleId, int& out) const {
  if (!titleId) return kObrErrInvalidArgument;
  ObrTask* found = nullptr;
  if (!findDownload(found, ObrTaskPredicate::titleId(ObrTask::kTypeTesvin, titleId))) {
    return kObrErrNoSuchTask;
  }
  out = found->getTaskId();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Restore

int restoreTask(ObrTaskFactory& factory, int taskId, ObrTask*& out) {
  ObrTask* task = nullptr;
  int rc = factory.RestoreTask(taskId, task, true);
  if (rc != 0) return rc;
  // Run status 4 says the work is done: a task stored so by a process that died before it
  // stored the state as well is finished now, never run again.
  if (task->getRunStatus() == QUV_PYRK_TASK_RUN_STATE_DONE &&
      task->getState() != QUV_PYRK_TASK_STATE_FINISHED) {
    if ((rc = task->setState(QUV_PYRK_TASK_STATE_FINISHED)) != 0) {
      task->Release();
      out = nullptr;
      return rc;
    }
  }
  bool resume = false;
  switch (task->getState()) {
    case QUV_PYRK_TASK_STATE_RUNNING:
      resume = true;
      break;
    case QUV_PYRK_TASK_STATE_STOPPED:
      if (task->getErrorResult() < 0) break;
      switch (task->getRunStatus()) {
        case QUV_PYRK_TASK_RUN_STATE_TRANSFERRING:
        case QUV_PYRK_TASK_RUN_STATE_UPLOADING:
        case QUV_PYRK_TASK_RUN_STATE_UPLOADED:
          resume = true;
          break;
        case QUV_PYRK_TASK_RUN_STATE_TRANSFERRED: {
          // A game package or patch stopped while installing installs again.
          QuvPyrkTaskSubType subType = task->getSubType();
          resume = subType == QUV_PYRK_TASK_SUB_TYPE_GAME ||
                   subType == QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH;
          break;
        }
        default:
          break;
      }
      break;
    default:  // waiting and finished stay
      break;
  }
  if (resume && (rc = task->setState(QUV_PYRK_TASK_STATE_WAITING)) != 0) {
    // Nobody else holds the task yet.
    task->Release();
    out = nullptr;
    return rc;
  }
  out = task;
  return 0;
}

}  // namespace obr
