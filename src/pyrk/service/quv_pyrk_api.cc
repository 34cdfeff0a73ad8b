// The service's general C calls: checks of their pointers, then one operation of the task
// manager through its locking wrapper. The download calls are in quv_pyrk_download.cc.
#include <cstring>
#include <new>

#include "platform/beneath.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/service/obr_job_manager.h"
#include "pyrk/service/obr_job_truncate.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/service/quv_pyrk.h"

using obr::kObrErrInvalidArgument;
using obr::ObrTaskManager;

namespace {

// The bytes of a bitmap record that the readings clear: all but 4 to 7.
constexpr size_t kVuxKeptOffset = 4;
constexpr size_t kVuxKeptSize = 4;

// Clears bytes 0 to 3 and then bytes 8 to the end of the record, leaving bytes 4 to 7 as the
// caller set them. For example, a 32-byte record keeps bytes 4 to 7 and has the other 28 zeroed.
// The record must be at least 8 bytes for the second length to stay positive. A null record is
// left alone.
void ClearVux(QuvPyrkTesvinVuxBitmapInfo* info) {
  if (info == nullptr) return;
  auto* bytes = reinterpret_cast<unsigned char*>(info);
  std::memset(bytes, 0, kVuxKeptOffset);
  std::memset(bytes + kVuxKeptOffset + kVuxKeptSize, 0,
              sizeof(*info) - kVuxKeptOffset - kVuxKeptSize);
}

// Each of the four records is cleared on its own, so any mix of null and non-null pointers is
// accepted.
void ClearVux(QuvPyrkTesvinVuxBitmapInfo* info0, QuvPyrkTesvinVuxBitmapInfo* info1,
              QuvPyrkTesvinVuxBitmapInfo* info2, QuvPyrkTesvinVuxBitmapInfo* info3) {
  ClearVux(info0);
  ClearVux(info1);
  ClearVux(info2);
  ClearVux(info3);
}

// Fetches one string value of a task at the given index from the task manager and copies it into
// the caller's buffer. At most size bytes are copied, and *length reports that count. For example,
// with size 8, "abcdef" copies 6 bytes, puts a zero at buffer[6] and reports 6.
int32_t CopyText(int32_t taskId, unsigned index, QuvPyrkTaskInfoValueId id, char* buffer,
                 size_t size, size_t* length) {
  // The arguments are checked before the fetch, so a bad buffer or length costs no call to the
  // task manager.
  if (buffer == nullptr || size == 0 || length == nullptr) return kObrErrInvalidArgument;
  obr::obrstring value;
  int rc = ObrTaskManager::get_task_info_value_string(taskId, id, value, index);
  // On a failed fetch, the buffer and *length are left untouched and the manager's code is
  // returned.
  if (rc != 0) return rc;
  size_t n = value.size() < size ? value.size() : size;
  // A bounded copy: a zero byte inside the text ends it, the rest of the n bytes zero-filled.
  std::strncpy(buffer, value.c_str(), n);
  // A shorter text is terminated.
  if (n < size) buffer[n] = '\0';
  *length = n;
  return 0;
}

}  // namespace

// The request and response travel as JSON text. The manager picks the operation from apiId and
// fills response.
int32_t quvPyrkSyncCall(QuvPyrkApiId apiId, const quv::Json::String& request,
                        quv::Json::String& response) {
  return ObrTaskManager::register_json(apiId, request, response);
}

int32_t quvPyrkGetActiveTaskCount(int32_t* count) {
  if (count == nullptr) return kObrErrInvalidArgument;
  return ObrTaskManager::get_active_task_count(*count);
}

int32_t quvPyrkTesvinSetupChunkInfo(const char* first, const char* second) {
  return ObrTaskManager::tesvin_setup_chunk_info(first, second);
}

// Only titleId is checked. The four records are then cleared as described above and 0 is returned,
// with no call to the task manager.
int32_t quvPyrkTesvinGetVuxBitmapInfo(const char* titleId, QuvPyrkTesvinVuxBitmapInfo* info0,
                                      QuvPyrkTesvinVuxBitmapInfo* info1,
                                      QuvPyrkTesvinVuxBitmapInfo* info2,
                                      QuvPyrkTesvinVuxBitmapInfo* info3) {
  if (titleId == nullptr) return kObrErrInvalidArgument;
  ClearVux(info0, info1, info2, info3);
  return 0;
}

// The title argument is unnamed and unused, so nothing here depends on it being non-null.
int32_t quvPyrkTesvinGetVuxBitmapInfoToMountHdd(const char*, QuvPyrkTesvinVuxBitmapInfo* info0,
                                                QuvPyrkTesvinVuxBitmapInfo* info1,
                                                QuvPyrkTesvinVuxBitmapInfo* info2,
                                                QuvPyrkTesvinVuxBitmapInfo* info3) {
  ClearVux(info0, info1, info2, info3);
  return 0;
}

// Neither text argument is read; only the records are cleared.
int32_t quvPyrkTesvinGetVuxBitmapInfoToMountDisc(const char*, const char*,
                                                 QuvPyrkTesvinVuxBitmapInfo* info0,
                                                 QuvPyrkTesvinVuxBitmapInfo* info1,
                                                 QuvPyrkTesvinVuxBitmapInfo* info2,
                                                 QuvPyrkTesvinVuxBitmapInfo* info3) {
  ClearVux(info0, info1, info2, info3);
  return 0;
}

// The manager writes the new task's id through taskId.
int32_t quvPyrkTesvinRegisterTaskHost(const QuvPyrkDownloadParam* param, int32_t* taskId) {
  if (param == nullptr || taskId == nullptr) return kObrErrInvalidArgument;
  return ObrTaskManager::register_tesvin_host(*param, *taskId);
}

int32_t quvPyrkTesvinSnapshotByTitleId(const char* titleId, const char* destination) {
  if (titleId == nullptr || destination == nullptr) return kObrErrInvalidArgument;
  return ObrTaskManager::tesvin_snapshot(titleId, destination);
}

// The manager takes the task id first and the event second, the reverse of this call's order.
int32_t quvPyrkNotifyEvent(QuvPyrkNotifyEvent event, int32_t taskId, int32_t arg) {
  return ObrTaskManager::notify_event(taskId, event, arg);
}

int32_t quvPyrkNotifyGameDiscInserted(const char* titleId) {
  return ObrTaskManager::notify_game_disc_inserted(titleId);
}

int32_t quvPyrkNotifyGameDiscEjected(const char* titleId) {
  return ObrTaskManager::notify_game_disc_ejected(titleId);
}

int32_t quvPyrkNotifyGameStartBoot(const char* titleId, QuvPyrkGameBootType bootType) {
  return ObrTaskManager::notify_game_start_boot(titleId, bootType);
}

int32_t quvPyrkNotifyGameStopBoot(const char* titleId, QuvPyrkGameBootType bootType) {
  return ObrTaskManager::notify_game_stop_boot(titleId, bootType);
}

int32_t quvPyrkNotifyGameWillStart(const char* titleId, QuvPyrkGameBootType bootType) {
  return ObrTaskManager::notify_game_will_start(titleId, bootType);
}

int32_t quvPyrkNotifyGameStopped(const char* titleId, QuvPyrkGameBootType bootType) {
  return ObrTaskManager::notify_game_stopped(titleId, bootType);
}

int32_t quvPyrkNotifyGameWillResume(const char* titleId, QuvPyrkGameBootType bootType) {
  return ObrTaskManager::notify_game_will_resume(titleId, bootType);
}

int32_t quvPyrkNotifyGameSuspended(const char* titleId, QuvPyrkGameBootType bootType) {
  return ObrTaskManager::notify_game_suspended(titleId, bootType);
}

int32_t quvPyrkNotifyGameWillDelete(const char* titleId) {
  return ObrTaskManager::notify_game_will_delete(titleId);
}

int32_t quvPyrkNotifySystemReady() {
  return ObrTaskManager::notify_system_ready();
}

int32_t quvPyrkStartTask(int32_t taskId) {
  return ObrTaskManager::start_task(taskId);
}

int32_t quvPyrkStartTaskAll() {
  return ObrTaskManager::start_all_task();
}

int32_t quvPyrkStopTask(int32_t taskId) {
  return ObrTaskManager::stop_task(taskId);
}

int32_t quvPyrkStopTaskAll() {
  return ObrTaskManager::stop_all_task();
}

int32_t quvPyrkUnregisterTask(int32_t taskId) {
  return ObrTaskManager::unregister_task(taskId);
}

int32_t quvPyrkUnregisterTaskAll(const QuvPyrkUnregisterParam* param) {
  return ObrTaskManager::unregister_all_task(param);
}

int32_t quvPyrkRequestTaskLock(int32_t taskId) {
  return ObrTaskManager::task_fetch_lock(taskId);
}

int32_t quvPyrkRequestTaskUnlock(int32_t taskId) {
  return ObrTaskManager::task_fetch_unlock(taskId);
}

// The manager fills a zeroed local copy. The caller's record is written only when the call returns
// 0, so a failure leaves it as it was.
int32_t quvPyrkGetTaskParam(int32_t taskId, QuvPyrkTaskParam* param) {
  QuvPyrkTaskParam value{};
  int rc = ObrTaskManager::get_task_param(taskId, value);
  if (rc == 0) *param = value;
  return rc;
}

// Reads the value at index 0, the same as the indexed call with index 0.
int32_t quvPyrkGetTaskInfoValueInt(int32_t taskId, QuvPyrkTaskInfoValueId id, long long* value) {
  return quvPyrkGetTaskInfoValueIntIndex(taskId, 0, id, value);
}

int32_t quvPyrkGetTaskInfoValueIntIndex(int32_t taskId, uint32_t index, QuvPyrkTaskInfoValueId id,
                                        long long* value) {
  long long local = 0;
  int rc = ObrTaskManager::get_task_info_value_int(taskId, id, local, index);
  // Written only on success, as in quvPyrkGetTaskParam.
  if (rc == 0) *value = local;
  return rc;
}

int32_t quvPyrkGetTaskInfoValueString(int32_t taskId, QuvPyrkTaskInfoValueId id, char* buffer,
                                      size_t size, size_t* length) {
  // Index 0 of the string value. The copying rules are those of CopyText.
  return CopyText(taskId, 0, id, buffer, size, length);
}

int32_t quvPyrkGetTaskInfoValueStringIndex(int32_t taskId, uint32_t index,
                                           QuvPyrkTaskInfoValueId id, char* buffer, size_t size,
                                           size_t* length) {
  return CopyText(taskId, index, id, buffer, size, length);
}

int32_t quvPyrkGetTaskUserId(int32_t taskId, int32_t* userId) {
  int local = 0;
  int rc = ObrTaskManager::get_user_id(taskId, local);
  // The manager's int result is stored into the caller's int32_t only when the call returns 0.
  if (rc == 0) *userId = local;
  return rc;
}

int32_t quvPyrkGetTaskProgress(int32_t taskId, QuvPyrkTaskProgress* progress) {
  if (progress == nullptr) return kObrErrInvalidArgument;
  return ObrTaskManager::get_progress(taskId, *progress);
}

int32_t quvPyrkGetTaskProgressByContentId(const char* contentId, QuvPyrkTaskProgress* progress) {
  if (contentId == nullptr || progress == nullptr) return kObrErrInvalidArgument;
  return ObrTaskManager::get_progress_by_content_id(contentId, *progress);
}

// One hold on a truncate job.
struct QuvPyrkFsUtilJob {
  // The job that quvPyrkFsUtilCancel reaches through the handle. The handle given to the caller
  // points at this struct.
  obr::ObrJobManager::JobPtr job;
};

namespace {

// The files a caller may have made, emptied and sized: regular files of one link, or names not
// taken yet, inside the folders where the service keeps what it downloads and installs (the
// application, patch and update folders), reached without following a link. The normalised path,
// or an empty one.
obr::obrstring TruncatablePath(const char* path) {
  // A path that fails to normalise is refused with an empty result.
  obr::obrstring normalized(path);
  if (obr::ObrUT::normalize(normalized) != 0) return obr::obrstring();
  for (const char* folder : {"/user/app/", "/user/patch/", "/update/"}) {
    const size_t length = std::strlen(folder);
    // The path must be strictly longer than the prefix, so a folder itself is refused. For
    // example, "/user/app/" has 10 characters and is refused, while "/user/app/a" has 11 and
    // passes.
    if (normalized.size() > length && normalized.compare(0, length, folder) == 0) {
      // A missing file is made by the job (exclusively, as the service's own, in a shared folder
      // too); anything else but a regular file of one link is refused.
      if (platform::beneath::CheckRegularBeneath(normalized.c_str()) != 0 &&
          errno != platform::kENOENT) {
        // errno is read straight after the check. Any failure other than a missing entry falls
        // through to the empty result.
        break;
      }
      return normalized;
    }
  }
  return obr::obrstring();
}

}  // namespace

int32_t quvPyrkFsUtilTruncate(const QuvPyrkFsUtilTruncateParam* param,
                              QuvPyrkFsUtilHandle* handle) {
  // The service must be started before anything else is looked at, so a call made too early
  // reports not-started even with bad arguments.
  if (!ObrTaskManager::is_initialized()) return obr::kObrErrNotStarted;
  if (param == nullptr || handle == nullptr || param->path == nullptr) {
    return kObrErrInvalidArgument;
  }
  obr::obrstring path = TruncatablePath(param->path);
  // An empty result from TruncatablePath is how every refusal of the path arrives.
  if (path.empty()) return kObrErrInvalidArgument;
  // Sized only where the service keeps files: in a folder of its own, and in a shared one only
  // a file of its own (another user's stays as it is: the job's creation refuses it too).
  const obr::obrstring folder = obr::ObrUT::getDirName(path.c_str());
  // Only a negative code refuses. Zero or a positive code lets the request go on.
  if (int rc = obr::ObrFileUT::CheckOwnFolder(folder.c_str()); rc < 0) return rc;
  if (int rc = obr::ObrFileUT::CheckOwnEntry(path.c_str()); rc < 0) return rc;
  obr::ObrJobTruncate::TruncateParam request;
  request.callback = param->callback;
  request.user = param->argument;
  request.path = path;
  request.size = param->size;
  obr::ObrJobManager::JobPtr job;
  // The job is only made here; nothing runs until Submit.
  int rc = obr::ObrJobTruncate::Make(request, job);
  if (rc < 0) return rc;
  // The holder is allocated before Submit, so running out of memory here leaves no submitted job
  // without a handle.
  auto* held = new (std::nothrow) QuvPyrkFsUtilJob{job};
  if (held == nullptr) return obr::kObrErrNoMemory;
  rc = obr::ObrJobTruncate::Submit(job);
  // A refused submission frees the holder, and the caller gets no handle.
  if (rc < 0) {
    delete held;
    return rc;
  }
  *handle = held;
  // Submit's non-negative code is passed back, so success need not be exactly 0.
  return rc;
}

int32_t quvPyrkFsUtilCancel(QuvPyrkFsUtilHandle handle) {
  // A null handle counts as nothing to cancel and reports 0.
  if (handle == nullptr) return 0;
  return obr::ObrJobManager::Cancel(handle->job);
}

int32_t quvPyrkFsUtilClose(QuvPyrkFsUtilHandle handle) {
  // Frees the holder and its job pointer without cancelling the job. The handle must not be used
  // afterwards, and a null handle is a no-op.
  delete handle;
  return 0;
}
