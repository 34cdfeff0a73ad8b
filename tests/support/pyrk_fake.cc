/*
 * Stands in for the transfer service's download calls with one process-wide table of tasks that
 * tests fill through Add, SetProgress and SetTotal, and that the C entry points at the end read
 * and change through the FakePyrk members. Each interface method takes the recursive service lock,
 * then the table lock, then checks for an injected fault, counting the call. Methods that add,
 * change or remove a task compute the task word under the table lock and release that lock before
 * broadcasting to the listeners. A listener can therefore call back into the fake on the same
 * thread: the service lock is recursive, and the table lock, which is not, is already free.
 */
#include "tests/support/pyrk_fake.h"

#include <algorithm>
#include <cstring>

namespace quvtest {

namespace {

using Service = std::lock_guard<std::recursive_mutex>;
using Table = std::unique_lock<std::mutex>;

// Largest page a single Query may ask for; a larger count is rejected before any task is read.
constexpr uint32_t kQueryMax = 128;
// Item indexes at or above this are rejected even when a task holds more items.
constexpr uint32_t kItemIndexMax = 32;
// The task word: run status at bit 14, the error bit 26.
constexpr int kWordRunShift = 14;
constexpr uint32_t kWordErrorBit = 1u << 26;
constexpr uint32_t kStateStopped = 0;
constexpr uint32_t kStateFinished = 3;

}  // namespace

// The one instance, built on first use, that both the tests and the C entry points below reach.
FakePyrk& FakePyrk::Get() {
  static FakePyrk fake;
  return fake;
}

// Takes the service lock before the table lock, the same order as every method that holds both, so
// two threads cannot each hold one lock while waiting for the other.
void FakePyrk::Reset() {
  Service s(m_service);
  Table t(m_table);
  m_tasks.clear();
  m_nextId = 1;
  m_faults.clear();
  m_calls.clear();
  m_unregistered.clear();
  m_notified.clear();
  m_listeners.clear();
}

int32_t FakePyrk::Add(FakePyrkTask task) {
  Service s(m_service);
  Table t(m_table);
  // Ids handed out later must skip any id a test gave explicitly. With m_nextId at 1, adding a
  // task with id 7 moves m_nextId to 8.
  if (task.id == -1) task.id = m_nextId++;
  m_nextId = std::max(m_nextId, task.id + 1);
  // A total of 0 means the total is unknown, so it is taken as the sum of the item sizes; any
  // other value is kept as the test gave it.
  if (task.totalSize == 0) {
    for (const FakePyrkItem& item : task.items) task.totalSize += item.size;
  }
  m_tasks.push_back(task);
  return task.id;
}

std::optional<FakePyrkTask> FakePyrk::Find(int32_t id) {
  Table t(m_table);
  // Returns a copy, so the caller sees a snapshot that later table changes do not touch.
  FakePyrkTask* task = find(id);
  if (task == nullptr) return std::nullopt;
  return *task;
}

std::vector<int32_t> FakePyrk::Ids() {
  Table t(m_table);
  std::vector<int32_t> ids;
  for (const FakePyrkTask& task : m_tasks) ids.push_back(task.id);
  return ids;
}

void FakePyrk::SetProgress(int32_t id, uint32_t state, uint32_t run, uint64_t transferred,
                           int32_t error) {
  Service s(m_service);
  Table t(m_table);
  FakePyrkTask* task = find(id);
  if (task == nullptr) return;
  task->state = state;
  task->run = run;
  task->transferred = transferred;
  task->error = error;
  // The word is computed while the table is still locked, because the task may be erased or moved
  // once the lock is released.
  uint32_t w = word(*task);
  t.unlock();
  broadcast(QUV_PYRK_TASK_EVENT_CHANGED, id, w);
}

// Takes only the table lock and tells no listener; the new total shows only in a later Progress.
void FakePyrk::SetTotal(int32_t id, uint64_t total) {
  Table t(m_table);
  if (FakePyrkTask* task = find(id); task != nullptr) task->totalSize = total;
}

int32_t FakePyrk::Remove(int32_t id) {
  // Goes through Unregister, so it counts as a kUnregister call, obeys faults set for kUnregister
  // and appears in Unregistered.
  return Unregister(id);
}

void FakePyrk::Fail(FakePyrkOp op, int32_t code, int32_t id) {
  Table t(m_table);
  // A code of 0 removes the fault for exactly this op and id pair; a fault set for -1 stays in
  // place.
  if (code == 0) {
    m_faults.erase({op, id});
  } else {
    m_faults[{op, id}] = code;
  }
}

int FakePyrk::Calls(FakePyrkOp op) {
  Table t(m_table);
  // operator[] inserts a zero count for an op never called, so the answer is 0 rather than an
  // error.
  return m_calls[op];
}

std::vector<int32_t> FakePyrk::Unregistered() {
  Table t(m_table);
  return m_unregistered;
}

std::vector<FakePyrkNotify> FakePyrk::Notified() {
  Table t(m_table);
  return m_notified;
}

// The listener list is guarded by the service lock alone, since AddListener and RemoveListener
// never take the table lock.
int FakePyrk::Listeners() {
  Service s(m_service);
  return static_cast<int>(m_listeners.size());
}

int32_t FakePyrk::fault(FakePyrkOp op, int32_t id) {
  // The call is counted before the fault lookup, so calls that fail by injection still count. A
  // fault set for this exact id wins over one set for any id (-1).
  ++m_calls[op];
  if (auto it = m_faults.find({op, id}); it != m_faults.end()) return it->second;
  if (auto it = m_faults.find({op, -1}); it != m_faults.end()) return it->second;
  return 0;
}

FakePyrkTask* FakePyrk::find(int32_t id) {
  for (FakePyrkTask& task : m_tasks) {
    if (task.id == id) return &task;
  }
  return nullptr;
}

uint32_t FakePyrk::word(const FakePyrkTask& t) {
  // Only the low three bits of the run status are kept. For example, run 2 with error -1 gives (2
  // << 14) | (1 << 26) = 0x4008000.
  uint32_t w = (t.run & 0x7) << kWordRunShift;
  if (t.error < 0) w |= kWordErrorBit;
  return w;
}

// The fields that the two registration records share (the patch record begins like the image's).
template <typename Record>
FakePyrkTask FakePyrk::FromRecord(const Record& param) {
  FakePyrkTask task;
  task.subType = param.subType;
  task.sourceType = param.sourceType;
  task.totalSize = param.totalSize;
  // A null title or icon path becomes an empty string, so later copies never read through a null
  // pointer.
  task.title = param.title != nullptr ? param.title : "";
  task.icon = param.iconPath != nullptr ? param.iconPath : "";
  task.option = param.option;
  return task;
}

void FakePyrk::broadcast(QuvPyrkTaskEventMsg msg, int32_t id, uint32_t w) {
  // Iterates over a copy, so a callback that adds or removes listeners cannot invalidate the loop.
  std::vector<Listener> listeners = m_listeners;
  QuvPyrkTaskEventParam param{id, w};
  for (const Listener& l : listeners) l.callback(msg, &param, l.user);
}

// ---------------------------------------------------------------------------------------------

int32_t FakePyrk::RegisterDak(const QuvPyrkDownloadDakParam* param, int32_t* taskId) {
  Service s(m_service);
  Table t(m_table);
  // The injected fault is returned before the arguments are checked, so it wins even over an
  // invalid record.
  if (int32_t rc = fault(FakePyrkOp::kRegisterDak, -1); rc != 0) return rc;
  if (param == nullptr || taskId == nullptr || param->subType != QUV_PYRK_TASK_SUB_TYPE_DAK ||
      param->itemCount == 0 || param->items == nullptr) {
    return kPyrkErrInvalidArgument;
  }
  FakePyrkTask task = FromRecord(*param);
  for (uint32_t i = 0; i < param->itemCount; ++i) {
    const QuvPyrkDownloadItemParam& in = param->items[i];
    // A size of exactly 2^31 passes, because only sizes strictly above kPyrkDakItemMaxSize are
    // rejected. If any item fails, the local task is simply dropped and the table is left
    // unchanged.
    if (in.source == nullptr || in.size == 0 || in.size > kPyrkDakItemMaxSize) {
      return kPyrkErrInvalidArgument;
    }
    task.items.push_back({in.source, in.destination != nullptr ? in.destination : "", in.size,
                          in.version, in.sdkVersion});
  }
  // The id is drawn only after every item has passed, so a rejected record uses up no id.
  task.id = m_nextId++;
  m_tasks.push_back(task);
  *taskId = task.id;
  uint32_t w = word(task);
  t.unlock();
  broadcast(QUV_PYRK_TASK_EVENT_ADDED, task.id, w);
  return 0;
}

int32_t FakePyrk::RegisterPatch(const QuvPyrkDownloadPatchParam* param, int32_t* taskId) {
  Service s(m_service);
  Table t(m_table);
  if (int32_t rc = fault(FakePyrkOp::kRegisterPatch, -1); rc != 0) return rc;
  if (param == nullptr || taskId == nullptr || param->contentId == nullptr ||
      param->itemCount == 0 || param->items == nullptr) {
    return kPyrkErrInvalidArgument;
  }
  // Only an unfinished patch of the same content id blocks the new one, and its id is written out
  // so the caller can use that task. A finished patch of that content id allows a new
  // registration.
  for (const FakePyrkTask& other : m_tasks) {
    if (other.subType == QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH && other.contentId == param->contentId &&
        other.state != kStateFinished) {
      *taskId = other.id;
      return kPyrkErrDuplicated;
    }
  }
  FakePyrkTask task = FromRecord(*param);
  for (uint32_t i = 0; i < param->itemCount; ++i) {
    const QuvPyrkDownloadItemParam& in = param->items[i];
    task.items.push_back({in.source != nullptr ? in.source : "",
                          in.destination != nullptr ? in.destination : "", in.size, in.version,
                          in.sdkVersion});
  }
  // The patch version is a fixed array that may lack a terminator; strnlen stops at the array's
  // end, so a full array is taken whole.
  task.patchVersion.assign(param->patchVersion2,
                           strnlen(param->patchVersion2, sizeof(param->patchVersion2)));
  task.contentId = param->contentId;
  task.patchType = param->patchType;
  task.id = m_nextId++;
  m_tasks.push_back(task);
  *taskId = task.id;
  uint32_t w = word(task);
  t.unlock();
  broadcast(QUV_PYRK_TASK_EVENT_ADDED, task.id, w);
  return 0;
}

int32_t FakePyrk::Unregister(int32_t taskId) {
  Service s(m_service);
  Table t(m_table);
  if (int32_t rc = fault(FakePyrkOp::kUnregister, taskId); rc != 0) return rc;
  auto it = std::find_if(m_tasks.begin(), m_tasks.end(),
                         [taskId](const FakePyrkTask& task) { return task.id == taskId; });
  if (it == m_tasks.end()) return kPyrkErrNoTask;
  // The word has to be read before the erase, because the iterator is invalid afterwards.
  uint32_t w = word(*it);
  m_tasks.erase(it);
  m_unregistered.push_back(taskId);
  t.unlock();
  broadcast(QUV_PYRK_TASK_EVENT_REMOVED, taskId, w);
  return 0;
}

int32_t FakePyrk::Query(uint32_t offset, uint32_t count, QuvPyrkTaskSubType subType,
                        uint32_t* outCount, QuvPyrkQueryTaskResult* results) {
  Service s(m_service);
  Table t(m_table);
  if (int32_t rc = fault(FakePyrkOp::kQuery, -1); rc != 0) return rc;
  // A count of 0 is valid and yields zero results.
  if (outCount == nullptr || results == nullptr || count > kQueryMax) {
    return kPyrkErrInvalidArgument;
  }
  uint32_t skipped = 0;
  uint32_t n = 0;
  for (const FakePyrkTask& task : m_tasks) {
    if (subType != QUV_PYRK_TASK_SUB_TYPE_ANY && task.subType != uint32_t(subType)) continue;
    // The offset counts only tasks that match the subtype, in table order, which is the insertion
    // order. Given DAK, patch, DAK, DAK with subtype DAK, offset 1 and count 1, the result is the
    // third task.
    if (skipped++ < offset) continue;
    if (n == count) break;
    results[n++] = {task.id, word(task)};
  }
  *outCount = n;
  return 0;
}

int32_t FakePyrk::FindByContentId(const char* contentId, QuvPyrkTaskSubType subType,
                                  int32_t* taskId) {
  Service s(m_service);
  Table t(m_table);
  if (int32_t rc = fault(FakePyrkOp::kFind, -1); rc != 0) return rc;
  if (contentId == nullptr || taskId == nullptr) return kPyrkErrInvalidArgument;
  // Only game patches can be looked up by content id; any other subtype is reported as its own
  // error.
  if (subType != QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH) return kPyrkErrSubType;
  // Returns the first match in table order, whatever its state, unlike RegisterPatch's duplicate
  // check, which skips finished tasks.
  for (const FakePyrkTask& task : m_tasks) {
    if (task.subType == QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH && task.contentId == contentId) {
      *taskId = task.id;
      return 0;
    }
  }
  return kPyrkErrNoTask;
}

int32_t FakePyrk::Progress(int32_t taskId, QuvPyrkTaskProgress* out) {
  Service s(m_service);
  Table t(m_table);
  if (int32_t rc = fault(FakePyrkOp::kGetProgress, taskId); rc != 0) return rc;
  if (out == nullptr) return kPyrkErrInvalidArgument;
  FakePyrkTask* task = find(taskId);
  if (task == nullptr) return kPyrkErrNoTask;
  std::memset(out, 0, sizeof(*out));
  // The state goes into bits 0 to 1, the run status into bits 2 to 4 and the subtype into bits 5
  // to 8. For example, state 2, run 3 and subtype 1 give 2 | 12 | 32 = 46.
  out->status = (task->state & 0x3) | ((task->run & 0x7) << 2) | ((task->subType & 0xF) << 5);
  // An error is reported only while the task is stopped, so a running task that carries an error
  // shows 0.
  out->error_result = task->state == kStateStopped ? task->error : 0;
  out->length_total = task->totalSize;
  out->transferred_total = task->transferred;
  out->num_total = static_cast<uint32_t>(task->items.size());
  out->rest_sec = task->restSec;
  out->rest_sec_total = task->restSec;
  return 0;
}

int32_t FakePyrk::TaskInfo(int32_t taskId, QuvPyrkDownloadTaskInfo* out) {
  Service s(m_service);
  Table t(m_table);
  if (int32_t rc = fault(FakePyrkOp::kGetTaskInfo, taskId); rc != 0) return rc;
  if (out == nullptr) return kPyrkErrInvalidArgument;
  FakePyrkTask* task = find(taskId);
  if (task == nullptr) return kPyrkErrNoTask;
  std::memset(out, 0, sizeof(*out));
  // Strings longer than their arrays are cut off. Thanks to the memset above, a shorter string
  // ends with a zero byte, but one that fills its whole array has no terminator.
  std::memcpy(out->title, task->title.data(), std::min(task->title.size(), sizeof(out->title)));
  std::memcpy(out->icon_path, task->icon.data(),
              std::min(task->icon.size(), sizeof(out->icon_path)));
  return 0;
}

int32_t FakePyrk::ValueInt(int32_t taskId, int32_t index, QuvPyrkTaskInfoValueId id,
                           long long* value) {
  Service s(m_service);
  Table t(m_table);
  if (int32_t rc = fault(FakePyrkOp::kValueInt, taskId); rc != 0) return rc;
  if (value == nullptr) return kPyrkErrInvalidArgument;
  FakePyrkTask* task = find(taskId);
  if (task == nullptr) return kPyrkErrNoTask;
  // A negative index asks for a value of the task itself; the C entry points without an index pass
  // -1 here.
  if (index < 0) {
    switch (id) {
      case QUV_PYRK_TASK_INFO_ITEM_COUNT:
        *value = static_cast<long long>(task->items.size());
        return 0;
      case QUV_PYRK_TASK_INFO_FORCED_UPDATE:
        *value = (task->option & QUV_PYRK_OPTION_FORCED_UPDATE) != 0 ? 1 : 0;
        return 0;
      case QUV_PYRK_TASK_INFO_SOURCE_TYPE:
        *value = task->sourceType;
        return 0;
      default:
        return kPyrkErrInvalidArgument;
    }
  }
  // The item index is checked against both the fixed limit and the task's actual item count.
  if (uint32_t(index) >= kItemIndexMax || uint32_t(index) >= task->items.size()) {
    return kPyrkErrInvalidArgument;
  }
  const FakePyrkItem& item = task->items[index];
  switch (id) {
    case QUV_PYRK_TASK_INFO_ITEM_SIZE:
      *value = static_cast<long long>(item.size);
      return 0;
    case QUV_PYRK_TASK_INFO_ITEM_WORD1:
      *value = item.version;
      return 0;
    case QUV_PYRK_TASK_INFO_ITEM_WORD2:
      *value = item.sdkVersion;
      return 0;
    default:
      return kPyrkErrInvalidArgument;
  }
}

int32_t FakePyrk::ValueString(int32_t taskId, int32_t index, QuvPyrkTaskInfoValueId id,
                              char* buffer, size_t size, size_t* length) {
  Service s(m_service);
  Table t(m_table);
  if (int32_t rc = fault(FakePyrkOp::kValueString, taskId); rc != 0) return rc;
  if (buffer == nullptr || length == nullptr) return kPyrkErrInvalidArgument;
  FakePyrkTask* task = find(taskId);
  if (task == nullptr) return kPyrkErrNoTask;
  const std::string* text = nullptr;
  // Only the patch version is a task-level string, and only an item's source or destination is
  // per-item. Any other combination of id and index leaves text null and is rejected.
  if (index < 0 && id == QUV_PYRK_TASK_INFO_PATCH_VERSION) text = &task->patchVersion;
  if (index >= 0 && uint32_t(index) < task->items.size()) {
    if (id == QUV_PYRK_TASK_INFO_ITEM_SOURCE) text = &task->items[index].source;
    if (id == QUV_PYRK_TASK_INFO_ITEM_DESTINATION) text = &task->items[index].destination;
  }
  if (text == nullptr) return kPyrkErrInvalidArgument;
  // Checked after the lookup, so an unknown id and a zero size give the same error.
  if (size == 0) return kPyrkErrInvalidArgument;
  *length = std::min(text->size(), size);
  std::memcpy(buffer, text->data(), *length);
  if (*length < size) buffer[*length] = '\0';
  return 0;
}

int32_t FakePyrk::Notify(QuvPyrkNotifyEvent event, int32_t taskId, int32_t arg) {
  Service s(m_service);
  Table t(m_table);
  if (int32_t rc = fault(FakePyrkOp::kNotify, taskId); rc != 0) return rc;
  // The notification is recorded before the task is looked up, so one for an unknown task still
  // appears in Notified. One failed by an injected fault does not.
  m_notified.push_back({event, taskId, arg});
  FakePyrkTask* task = find(taskId);
  if (task == nullptr) return kPyrkErrNoTask;
  // Only two steps move a task. COMPLETED from IMAGE_READY finishes it when arg is 0 and otherwise
  // stops it. IMAGE_READY from TRANSFERRED advances it when arg is 0 and otherwise stops it. In
  // both cases arg becomes the task's error.
  if (event == QUV_PYRK_NOTIFY_EVENT_COMPLETED &&
      task->run == QUV_PYRK_TASK_RUN_STATE_IMAGE_READY) {
    task->state = arg == 0 ? kStateFinished : kStateStopped;
    if (arg == 0) task->run = QUV_PYRK_TASK_RUN_STATE_DONE;
    task->error = arg;
  } else if (event == QUV_PYRK_NOTIFY_EVENT_IMAGE_READY &&
             task->run == QUV_PYRK_TASK_RUN_STATE_TRANSFERRED) {
    if (arg == 0) task->run = QUV_PYRK_TASK_RUN_STATE_IMAGE_READY;
    if (arg != 0) task->state = kStateStopped;
    task->error = arg;
  } else {
    // Every other combination of event and run status succeeds without changing the task or
    // telling any listener.
    return 0;
  }
  uint32_t w = word(*task);
  t.unlock();
  broadcast(QUV_PYRK_TASK_EVENT_CHANGED, taskId, w);
  return 0;
}

int32_t FakePyrk::AddListener(QuvPyrkTaskEventCallback callback, void* user) {
  Service s(m_service);
  if (callback == nullptr) return kPyrkErrInvalidArgument;
  // At most 16 places. The same callback and user pair can be added twice and then takes two
  // places.
  if (m_listeners.size() >= kListenerPlaces) return kPyrkErrListenersFull;
  m_listeners.push_back({callback, user});
  return 0;
}

int32_t FakePyrk::RemoveListener(QuvPyrkTaskEventCallback callback, void* user) {
  Service s(m_service);
  if (callback == nullptr) return kPyrkErrInvalidArgument;
  auto it = std::find_if(m_listeners.begin(), m_listeners.end(), [&](const Listener& l) {
    return l.callback == callback && l.user == user;
  });
  // Removes only the first matching pair, and returns success even when no pair matched.
  if (it != m_listeners.end()) m_listeners.erase(it);
  return 0;
}

}  // namespace quvtest

// ---------------------------------------------------------------------------------------------
// The C interface.

using quvtest::FakePyrk;

int32_t quvPyrkDownloadRegisterTaskDak(const QuvPyrkDownloadDakParam* param, int32_t* taskId) {
  return FakePyrk::Get().RegisterDak(param, taskId);
}

int32_t quvPyrkDownloadRegisterTaskPatch(const QuvPyrkDownloadPatchParam* param, int32_t* taskId) {
  return FakePyrk::Get().RegisterPatch(param, taskId);
}

int32_t quvPyrkDownloadUnregisterTask(int32_t taskId) {
  return FakePyrk::Get().Unregister(taskId);
}

int32_t quvPyrkDownloadQueryTask(uint32_t offset, uint32_t count, QuvPyrkTaskSubType subType,
                                 QuvPyrkTaskSortOrder, QuvPyrkTaskFilter, uint32_t* outCount,
                                 QuvPyrkQueryTaskResult* results) {
  // The sort order and filter arguments are ignored, so results always come in table order.
  return FakePyrk::Get().Query(offset, count, subType, outCount, results);
}

int32_t quvPyrkDownloadFindTaskByContentId(const char* contentId, QuvPyrkTaskSubType subType,
                                           int32_t* taskId) {
  return FakePyrk::Get().FindByContentId(contentId, subType, taskId);
}

int32_t quvPyrkDownloadGetProgress(int32_t taskId, QuvPyrkTaskProgress* out) {
  return FakePyrk::Get().Progress(taskId, out);
}

int32_t quvPyrkDownloadGetTaskInfo(int32_t taskId, QuvPyrkDownloadTaskInfo* out) {
  return FakePyrk::Get().TaskInfo(taskId, out);
}

int32_t quvPyrkGetTaskInfoValueInt(int32_t taskId, QuvPyrkTaskInfoValueId id, long long* value) {
  return FakePyrk::Get().ValueInt(taskId, -1, id, value);
}

int32_t quvPyrkGetTaskInfoValueIntIndex(int32_t taskId, uint32_t index, QuvPyrkTaskInfoValueId id,
                                        long long* value) {
  // The index is rejected here before its cast to int32_t. Otherwise an index such as 0xFFFFFFFF
  // would turn into -1 and reach the task-level branch of ValueInt.
  if (index >= 32) return quvtest::kPyrkErrInvalidArgument;
  return FakePyrk::Get().ValueInt(taskId, static_cast<int32_t>(index), id, value);
}

int32_t quvPyrkGetTaskInfoValueString(int32_t taskId, QuvPyrkTaskInfoValueId id, char* buffer,
                                      size_t size, size_t* length) {
  return FakePyrk::Get().ValueString(taskId, -1, id, buffer, size, length);
}

int32_t quvPyrkGetTaskInfoValueStringIndex(int32_t taskId, uint32_t index,
                                           QuvPyrkTaskInfoValueId id, char* buffer, size_t size,
                                           size_t* length) {
  if (index >= 32) return quvtest::kPyrkErrInvalidArgument;
  return FakePyrk::Get().ValueString(taskId, static_cast<int32_t>(index), id, buffer, size, length);
}

int32_t quvPyrkNotifyEvent(QuvPyrkNotifyEvent event, int32_t taskId, int32_t arg) {
  return FakePyrk::Get().Notify(event, taskId, arg);
}

int32_t quvPyrkDownloadRegisterEventCallback(QuvPyrkTaskEventCallback callback, void* user) {
  return FakePyrk::Get().AddListener(callback, user);
}

int32_t quvPyrkDownloadUnregisterEventCallback(QuvPyrkTaskEventCallback callback, void* user) {
  return FakePyrk::Get().RemoveListener(callback, user);
}
