/*
 * Turns task-manager events into history records, and holds a queue of pending history events for
 * callers to drain. init builds the single instance in the service heap and registers
 * TaskEventCallback with it as the user pointer; term unregisters and frees it. For each added or
 * changed event of a visible download or upload task, OnTaskEvent takes the first row of kRows
 * whose message and predicate match, adds the current tick and the task's user id, and appends a
 * record to the download or upload history under m_recordMutex. addHistoryEvent and get_event
 * share the pending queue under the history mutex.
 */
#include "pyrk/service/obr_history_manager.h"

#include <algorithm>
#include <new>

#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_rtc.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task_param.h"

namespace obr {
namespace {

using RLock = mox::thread::ScopedLock<mox::thread::RMutex>;
using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

// Built before main and never destroyed: a worker still delivering an event at exit may not
// find it gone.
mox::thread::RMutex& HistoryMutex() {
  static mox::thread::RMutex& mutex = *new mox::thread::RMutex("QuvPyrkHistoryManager");
  return mutex;
}
[[maybe_unused]] const bool kHistoryMutexBuilt = (HistoryMutex(), true);

// Kind values as read from the param word by Kind(); any other kind is dropped by OnTaskEvent.
constexpr uint32_t kKindDownload = 1;
constexpr uint32_t kKindUpload = 2;

// State (bits 8-9) and run status (bits 14-16) together, with and without the error bit.
constexpr uint32_t kStateRunMask = 0x1C300;
// Adds the error bit (bit 26, 0x4000000) to kStateRunMask, so a match also requires the error bit
// to have the value in the constant.
constexpr uint32_t kStateRunErrorMask = 0x401C300;
// Because the error bit is in this mask, kAddOnReady and kImageReady only match with the error
// clear: 0x400C071 masks to 0x400C071, not 0xC071.
constexpr uint32_t kWordMask = 0x401C3FF;  // kind, sub type, state, run status, error
constexpr uint32_t kKindSubTypeStateMask = 0x3FF;
constexpr uint32_t kFinishedDone = 0x10300;        // finished, run status 4
constexpr uint32_t kStoppedTransferring = 0x8000;  // stopped, run status 2
constexpr uint32_t kStoppedTransferred = 0xC000;   // stopped, run status 3
constexpr uint32_t kStoppedTransferredError = 0x400C000;
constexpr uint32_t kStoppedUploading = 0x14000;  // stopped, run status 5
constexpr uint32_t kAddOnReady = 0xC071;         // kind 1, sub type 7, stopped, status 3
constexpr uint32_t kImageReady = 0x1C051;        // kind 1, sub type 5, stopped, status 7
constexpr uint32_t kImageStopped = 0x51;         // kind 1, sub type 5, stopped
// Masking the run status with 3 leaves 3 only for run status 3 or 7 in the three-bit field.
constexpr uint32_t kRunStatusLowBits = 3;        // run status 3 or 7

// Every record carries bit 0; bit 1 holds the matched row's flag, so an added download gets flags
// 3 and a changed event gets 1.
constexpr uint32_t kFlagAlways = 1;
constexpr unsigned kFlagShift = 1;

uint32_t Kind(uint32_t word) {
  return kObrParamWordKind.get(word);
}
uint32_t SubType(uint32_t word) {
  return kObrParamWordSubType.get(word);
}
bool IsOneOf(uint32_t value, std::initializer_list<uint32_t> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// One notification rule: the message it answers, the test on the param word, and the flag copied
// into the record.
struct Row {
  QuvPyrkNotificationEventType type;
  QuvPyrkTaskEventMsg msg;
  bool (*predicate)(int taskId, uint32_t param);
  bool flag;
};

// Tried in this order: a word that two rows accept gets the earlier.
const Row kRows[] = {
    {QUV_PYRK_NOTIFICATION_INSTALLED, QUV_PYRK_TASK_EVENT_CHANGED, &ObrHistoryManager::isInstalled,
     false},
    {QUV_PYRK_NOTIFICATION_DOWNLOAD_ERROR, QUV_PYRK_TASK_EVENT_CHANGED,
     &ObrHistoryManager::isErrorDownload, false},
    {QUV_PYRK_NOTIFICATION_INSTALL_ERROR, QUV_PYRK_TASK_EVENT_CHANGED,
     &ObrHistoryManager::isErrorInstall, false},
    {QUV_PYRK_NOTIFICATION_READY_FOR_INSTALL, QUV_PYRK_TASK_EVENT_CHANGED,
     &ObrHistoryManager::isReadyForInstall, false},
    {QUV_PYRK_NOTIFICATION_READY_FOR_UPDATE, QUV_PYRK_TASK_EVENT_CHANGED,
     &ObrHistoryManager::isReadyForUpdate, false},
    {QUV_PYRK_NOTIFICATION_UPDATE_FAILED, QUV_PYRK_TASK_EVENT_CHANGED,
     &ObrHistoryManager::isErrorUpdateFailed, false},
    {QUV_PYRK_NOTIFICATION_UPLOAD_ERROR, QUV_PYRK_TASK_EVENT_CHANGED,
     &ObrHistoryManager::isErrorUpload, false},
    {QUV_PYRK_NOTIFICATION_ADDED_TO_DOWNLOAD, QUV_PYRK_TASK_EVENT_ADDED,
     &ObrHistoryManager::isAddedToDownload, true},
};

}  // namespace

// Set by init and cleared by term, both under the service lock and the history mutex; get_event
// and is_initialized read it under the history mutex.
ObrHistoryManager* ObrHistoryManager::s_instance = nullptr;

ObrHistoryManager::ObrHistoryManager()
    : m_downloadHistory(kDownloadFolder), m_uploadHistory(kUploadFolder) {}

// init and term take the service lock before the history mutex, the order of every task event
// (delivered under the service lock) and JSON request reaching the history.
int ObrHistoryManager::init() {
  RLock service(ObrTaskManager::serviceLock());
  RLock lock(HistoryMutex());
  if (s_instance) return kObrErrAlreadyStarted;
  // The instance lives in the service heap through placement new, so term must run the destructor
  // and free it with ObrHeap::free, not delete.
  void* storage = ObrHeap::malloc(sizeof(ObrHistoryManager));
  if (!storage) return kObrErrNoMemory;
  s_instance = new (storage) ObrHistoryManager();
  ObrTaskManager::register_listener(&TaskEventCallback, s_instance);
  return 0;
}

void ObrHistoryManager::term() {
  RLock service(ObrTaskManager::serviceLock());
  RLock lock(HistoryMutex());
  if (!s_instance) return;
  // The listener is removed before the instance is destroyed and freed, so no later broadcast
  // carries the freed pointer.
  ObrTaskManager::unregister_listener(&TaskEventCallback, s_instance);
  s_instance->~ObrHistoryManager();
  ObrHeap::free(s_instance);
  s_instance = nullptr;
}

bool ObrHistoryManager::is_initialized() {
  RLock lock(HistoryMutex());
  return s_instance != nullptr;
}

int ObrHistoryManager::get_event(obrvector<ObrHistoryEvent>& out, unsigned n) {
  RLock lock(HistoryMutex());
  if (!s_instance) return kObrErrNotStarted;
  s_instance->getHistoryEvent(out, n);
  return 0;
}

// Registers this object itself as the user pointer, apart from the instance that init builds.
int ObrHistoryManager::initialize() {
  ObrTaskManager::register_listener(&TaskEventCallback, this);
  return 0;
}

void ObrHistoryManager::terminate() {
  ObrTaskManager::unregister_listener(&TaskEventCallback, this);
}

void ObrHistoryManager::getHistoryEvent(obrvector<ObrHistoryEvent>& out, unsigned n) {
  // Moves up to n of the oldest pending events in order and drops them from the queue: with 5
  // pending and n 3, three are appended to out and two stay; n 0 moves none. get_event calls it
  // under the history mutex.
  size_t count = std::min<size_t>(n, m_pending.size());
  out.insert(out.end(), m_pending.begin(), m_pending.begin() + ptrdiff_t(count));
  m_pending.erase(m_pending.begin(), m_pending.begin() + ptrdiff_t(count));
}

void ObrHistoryManager::addHistoryEvent(const ObrHistoryEvent& event) {
  RLock lock(HistoryMutex());
  m_pending.push_back(event);
}

int ObrHistoryManager::TaskEventCallback(QuvPyrkTaskEventMsg msg,
                                         const QuvPyrkTaskEventParam* param, void* user) {
  // A null user or param is ignored; the answer is 0 either way.
  if (user && param) static_cast<ObrHistoryManager*>(user)->OnTaskEvent(msg, *param);
  return 0;
}

void ObrHistoryManager::OnTaskEvent(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam& param) {
  // Only added and changed events reach the rows; removals and other messages leave no record.
  if (msg != QUV_PYRK_TASK_EVENT_ADDED && msg != QUV_PYRK_TASK_EVENT_CHANGED) return;
  uint32_t kind = Kind(param.param);
  if (kind != kKindDownload && kind != kKindUpload) return;
  if (kObrParamWordHidden.get(param.param) != 0) return;
  QuvPyrkNotificationEventType type;
  bool flag = false;
  // Each of these steps drops the event without a record when it fails: no matching row, no clock
  // tick, no manager, or no user id for the task.
  if (GetNotificationEventType(msg, param, type, flag) != 0) return;
  QuvRtcTick tick = 0;
  if (ObrRtc::getCurrentTick(&tick) != 0) return;
  ObrTaskManager* manager = ObrTaskManager::getInstance();
  int userId = -1;
  if (!manager || manager->getUserId(param.taskId, userId) != 0) return;

  ObrHistory::History record{};
  record.taskId = param.taskId;
  record.userId = userId;
  record.eventType = type;
  record.tick = tick;
  record.flags = kFlagAlways | (uint32_t(flag) << kFlagShift);
  // Records are serialized by their own mutex, not the history mutex, so adding a record does not
  // wait on readers of the pending queue.
  Lock lock(m_recordMutex);
  (kind == kKindDownload ? m_downloadHistory : m_uploadHistory).add(record);
}

int ObrHistoryManager::GetNotificationEventType(QuvPyrkTaskEventMsg msg,
                                                const QuvPyrkTaskEventParam& param,
                                                QuvPyrkNotificationEventType& type, bool& flag) {
  // First match wins: a changed event of a download game task, finished with run status 4 (0x10300
  // under the mask), gives INSTALLED; no match answers -1.
  for (const Row& row : kRows) {
    if (row.msg == msg && row.predicate(param.taskId, param.param)) {
      type = row.type;
      flag = row.flag;
      return 0;
    }
  }
  return -1;
}

bool ObrHistoryManager::isInstalled(int, uint32_t param) {
  // Finished with run status 4 under a mask without the error bit, so the error bit does not
  // matter here.
  return Kind(param) == kKindDownload &&
         IsOneOf(SubType(param), {QUV_PYRK_TASK_SUB_TYPE_GAME, QUV_PYRK_TASK_SUB_TYPE_GAME_AC}) &&
         (param & kStateRunMask) == kFinishedDone;
}

bool ObrHistoryManager::isErrorDownload(int, uint32_t param) {
  // The mask ignores the error bit, so a stopped download at run status 2 counts with or without
  // an error.
  return Kind(param) == kKindDownload &&
         IsOneOf(SubType(param), {QUV_PYRK_TASK_SUB_TYPE_DAK, QUV_PYRK_TASK_SUB_TYPE_GAME,
                                  QUV_PYRK_TASK_SUB_TYPE_GAME_AC, QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH,
                                  QUV_PYRK_TASK_SUB_TYPE_AUTO}) &&
         (param & kStateRunMask) == kStoppedTransferring;
}

bool ObrHistoryManager::isErrorInstall(int, uint32_t param) {
  if (Kind(param) != kKindDownload) return false;
  uint32_t subType = SubType(param);
  // Game, add-on game and automatic tasks count stopped at run status 3 with or without an error;
  // a game patch needs the error bit as well.
  if (IsOneOf(subType, {QUV_PYRK_TASK_SUB_TYPE_GAME, QUV_PYRK_TASK_SUB_TYPE_GAME_AC,
                        QUV_PYRK_TASK_SUB_TYPE_AUTO})) {
    return (param & kStateRunMask) == kStoppedTransferred;
  }
  return subType == QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH &&
         (param & kStateRunErrorMask) == kStoppedTransferredError;
}

bool ObrHistoryManager::isReadyForInstall(int, uint32_t param) {
  return (param & kWordMask) == kAddOnReady;
}

bool ObrHistoryManager::isReadyForUpdate(int taskId, uint32_t param) {
  // The word must be a stopped system image at run status 7 with no error; then the task must also
  // report a nonzero forced-update value, and a failed query counts as not forced.
  if ((param & kWordMask) != kImageReady) return false;
  ObrTaskManager* manager = ObrTaskManager::getInstance();
  long long forced = 0;
  return manager &&
         manager->getTaskInfoValueInt(taskId, QUV_PYRK_TASK_INFO_FORCED_UPDATE, forced, 0) == 0 &&
         forced != 0;
}

bool ObrHistoryManager::isErrorUpdateFailed(int, uint32_t param) {
  // Kind 1, sub type 5, stopped, run status 3 or 7, with the error bit set; e.g. 0x401C051 passes,
  // while 0x1C051 without the error bit is left to isReadyForUpdate.
  return (param & kKindSubTypeStateMask) == kImageStopped &&
         (kObrParamWordRunStatus.get(param) & kRunStatusLowBits) == kRunStatusLowBits &&
         kObrParamWordError.get(param) != 0;
}

bool ObrHistoryManager::isErrorUpload(int, uint32_t param) {
  return Kind(param) == kKindUpload &&
         IsOneOf(SubType(param), {QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, QUV_PYRK_TASK_SUB_TYPE_UPLOAD_3,
                                  QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA,
                                  QUV_PYRK_TASK_SUB_TYPE_UPLOAD_CRASHREPORT}) &&
         (param & kStateRunMask) == kStoppedUploading;
}

bool ObrHistoryManager::isAddedToDownload(int, uint32_t param) {
  // Only reached for added events, so every added download task matches this last row and gets the
  // flag.
  return Kind(param) == kKindDownload;
}

}  // namespace obr
