// A task's information and progress: the public records and single values it hands out, the
// progress the acts feed in while they transfer, and the store of that progress.
#include "pyrk/tasks/obr_task_progress.h"

#include <climits>
#include <cstring>

#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task.h"
#include "pyrk/tasks/obr_task_param.h"

namespace obr {
namespace {

// Counter ticks between two reports of an estimator.
constexpr uint64_t kRestTimeInterval = 512000;

using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

// Into a zeroed field, up to the text's first NUL: a text as long as the field or longer fills
// it without a terminator.
template <size_t N>
void CopyText(char (&field)[N], const obrstring& text) {
  // strnlen stops at the first NUL or at N. With N = 8, "abc" copies 3 bytes and the field's zeros
  // end it, while a 10-character text copies 8 bytes.
  std::memcpy(field, text.c_str(), strnlen(text.c_str(), N));
}

// An estimator's remaining seconds as the record keeps them: -1 when unknown.
int32_t RestSeconds(const ObrRestTime& estimate) {
  uint32_t seconds = estimate.getRestSec();
  if (seconds == 0xFFFFFFFFu) return -1;
  // Anything above INT32_MAX is clamped rather than wrapped: 3000000000 seconds is kept as
  // 2147483647.
  return seconds > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(seconds);
}

bool IsItemValue(QuvPyrkTaskInfoValueId id) {
  // Every id whose value lies from ITEM_SOURCE to ITEM_WORD2 counts as per item, so this depends
  // on the order of those enumerators.
  return id >= QUV_PYRK_TASK_INFO_ITEM_SOURCE && id <= QUV_PYRK_TASK_INFO_ITEM_WORD2;
}

}  // namespace

int ObrTask::getProgress(QuvPyrkTaskProgress& out) const {
  // The transfer callbacks take the same mutex, so the copy is one consistent snapshot of counts
  // and estimates.
  Lock lock(m_paramMutex);
  out = m_progress;
  // The index is handed out one higher than it is kept: a kept 0 is reported as 1.
  out.num_index += 1;
  bool stopped = kObrParamWordState.get(m_param.value) == QUV_PYRK_TASK_STATE_STOPPED;
  // An error result is reported only while the task's state is stopped; in any other state it
  // reads 0.
  out.error_result = stopped ? m_result : 0;
  // The subtype field of status is overwritten from the task's parameter word, whatever the
  // progress record held there.
  out.status = kObrProgressWordSubType.set(out.status, kObrParamWordSubType.get(m_param.value));
  return 0;
}

namespace {

// What both information records hold, read from one open database.
struct CommonInfo {
  obrstring title, icon;
  unsigned long long registered = 0;

  // Missing keys give empty texts and 0.
  void read(const ObrParamExtraction& ex) {
    ex.get(kObrParamTitle, title);
    ex.get(kObrParamIconPath, icon);
    // Any nonzero answer from get yields 0, whether or not get wrote to registered.
    if (ex.get(kObrParamRegisterTime, registered) != 0) registered = 0;
  }
  // Into a zeroed record.
  template <class Record>
  void fill(Record& out) const {
    CopyText(out.title, title);
    CopyText(out.icon_path, icon);
    out.register_time = registered;
  }
};

}  // namespace

int ObrTask::getTaskInfo(QuvPyrkDownloadTaskInfo& out) const {
  CommonInfo common;
  {
    ObrParamExtraction ex(m_taskId);
    int rc = ex.open();
    if (rc != 0) return rc;
    common.read(ex);
  }
  std::memset(&out, 0, sizeof out);
  common.fill(out);
  return 0;
}

int ObrTask::getTaskUploadInfo(QuvPyrkUploadTaskInfo& out) const {
  CommonInfo common;
  obrstring text;
  // 1 is the service type kept when the read below fails.
  int service = 1;
  {
    ObrParamExtraction ex(m_taskId);
    int rc = ex.open();
    if (rc != 0) return rc;
    common.read(ex);
    ex.get(kObrParamUploadInfoText, text);
    if (ex.get(kObrParamUploadService, service) != 0) service = 1;
  }
  std::memset(&out, 0, sizeof out);
  common.fill(out);
  CopyText(out.text, text);
  out.service_type = service;
  return 0;
}

int ObrTask::getTaskInfoValueInt(QuvPyrkTaskInfoValueId id, long long& out, unsigned index) const {
  // Per-item ids accept indexes 0 to kObrParamItemMax - 1, and every other id accepts only 0. An
  // index of 3 with TOTAL_SIZE is rejected before the database is opened.
  if (IsItemValue(id) ? index >= kObrParamItemMax : index != 0) return kObrErrInvalidArgument;
  ObrParamExtraction ex(m_taskId);
  int rc = ex.open();
  if (rc != 0) return rc;
  unsigned word = 0;
  unsigned long long wide = 0;
  int flag = 0;
  switch (id) {
    case QUV_PYRK_TASK_INFO_ITEM_COUNT:
      // The count fills the low half only, as the device's callers expect (they pass out
      // zeroed).
      if ((rc = ex.get(kObrParamItemCount, word)) == 0) {
        // With out = 0x100000000 on entry and a count of 5, the result is 0x100000005.
        out = (long long)((static_cast<unsigned long long>(out) & ~0xFFFFFFFFull) | word);
      }
      return rc;
    case QUV_PYRK_TASK_INFO_TOTAL_SIZE:
      if ((rc = ex.get(kObrParamTotalSize, wide)) == 0) out = (long long)wide;
      return rc;
    case QUV_PYRK_TASK_INFO_FREE_SPACE:
      return kObrErrNotSupported;
    case QUV_PYRK_TASK_INFO_FORCED_UPDATE:
      // Only a stored 1 gives 1; 2 or any other value gives 0.
      if ((rc = ex.get(kObrParamForcedUpdate, flag)) == 0) out = flag == 1;
      return rc;
    case QUV_PYRK_TASK_INFO_SOURCE_TYPE:
      if ((rc = ex.get(kObrParamSourceType, word)) == 0) out = word;
      return rc;
    case QUV_PYRK_TASK_INFO_ITEM_SIZE:
      if ((rc = ex.get(ObrParamItemSize(index), wide)) == 0) out = (long long)wide;
      return rc;
    case QUV_PYRK_TASK_INFO_ITEM_WORD1:
      if ((rc = ex.get(ObrParamItemImageWord1(index), word)) == 0) out = word;
      return rc;
    case QUV_PYRK_TASK_INFO_ITEM_WORD2:
      if ((rc = ex.get(ObrParamItemImageWord2(index), word)) == 0) out = word;
      return rc;
    default:
      return kObrErrInvalidArgument;
  }
}

int ObrTask::getTaskInfoValueString(QuvPyrkTaskInfoValueId id, obrstring& out,
                                    unsigned index) const {
  bool perItem = id == QUV_PYRK_TASK_INFO_ITEM_SOURCE || id == QUV_PYRK_TASK_INFO_ITEM_DESTINATION;
  // Only the two text item ids take an index here; the numeric item ids pass with index 0 and are
  // then rejected by the switch's default.
  if (perItem ? index >= kObrParamItemMax : index != 0) return kObrErrInvalidArgument;
  ObrParamKey key;
  switch (id) {
    case QUV_PYRK_TASK_INFO_TITLE_ID:
      key = kObrParamTitleId;
      break;
    case QUV_PYRK_TASK_INFO_UPLOADED_ITEM:
      key = kObrParamUploadedItem;
      break;
    case QUV_PYRK_TASK_INFO_UPLOAD_TEXT:
      key = kObrParamUploadInfoText;
      break;
    case QUV_PYRK_TASK_INFO_FIRST_SOURCE:
      key = ObrParamItemSource(0);
      break;
    case QUV_PYRK_TASK_INFO_PATCH_VERSION:
      key = kObrParamPatchVersion;
      break;
    case QUV_PYRK_TASK_INFO_ITEM_SOURCE:
      key = ObrParamItemSource(index);
      break;
    case QUV_PYRK_TASK_INFO_ITEM_DESTINATION:
      key = ObrParamItemDestination(index);
      break;
    default:
      return kObrErrInvalidArgument;
  }
  obrstring value;
  {
    ObrParamExtraction ex(m_taskId);
    int rc = ex.open();
    // An open failure skips the read, and either failure returns before out is touched.
    if (rc == 0) rc = ex.get(key, value);
    if (rc != 0) return rc;
  }
  // An empty stored text leaves out as the caller passed it, still with 0.
  if (!value.empty()) out = value;
  return 0;
}

void ObrTask::transferStarted(const ObrTaskProgressEx& p) {
  Lock lock(m_paramMutex);
  m_progress.length = p.length;
  m_progress.transferred = p.transferred;
  m_progress.length_total = p.lengthTotal;
  m_progress.transferred_total = p.transferredTotal;
  m_progress.num_index = p.index;
  m_progress.num_total = p.count;
  // A transfer already complete, such as 100 of 100 bytes, gets 0 seconds, and its estimators are
  // not restarted.
  if (p.lengthTotal != 0 && p.lengthTotal == p.transferredTotal) {
    m_progress.rest_sec = m_progress.rest_sec_total = 0;
    return;
  }
  // -1 marks both estimates unknown until an estimator first reports.
  m_progress.rest_sec = m_progress.rest_sec_total = -1;
  m_itemRest.start(p.length, p.transferred, 0, kRestTimeInterval);
  m_totalRest.start(p.lengthTotal, p.transferredTotal, 0, kRestTimeInterval);
}

void ObrTask::transferProgressed(const ObrTaskProgressEx& p) {
  Lock lock(m_paramMutex);
  // The counts move with every call, so a progress query sees the transfer advance even where
  // the estimators never report.
  m_progress.transferred = p.transferred;
  m_progress.transferred_total = p.transferredTotal;
  m_progress.num_index = p.index;
  // An estimate is replaced only when run answers true; otherwise the last one, or -1, stays.
  if (m_itemRest.run(p.transferred)) m_progress.rest_sec = RestSeconds(m_itemRest);
  if (m_totalRest.run(p.transferredTotal)) m_progress.rest_sec_total = RestSeconds(m_totalRest);
  // Completion is judged on length_total as transferStarted set it, and it overrides whatever the
  // estimators just gave.
  if (m_progress.length_total != 0 && m_progress.length_total == m_progress.transferred_total) {
    m_progress.rest_sec = m_progress.rest_sec_total = 0;
  }
}

bool ObrTask::isProgressFinish() const {
  Lock lock(m_paramMutex);
  // A length_total of 0 never counts as finished, even with nothing transferred.
  return m_progress.length_total != 0 && m_progress.length_total == m_progress.transferred_total;
}

void ObrTask::setRestTimeCounter(const ObrRestTime::Counter& counter) {
  Lock lock(m_paramMutex);
  // Both estimators are rebuilt on the counter; in this code only transferStarted starts them.
  m_itemRest = ObrRestTime(counter);
  m_totalRest = ObrRestTime(counter);
}

namespace {

int StoreProgress(int taskId, const ObrTaskProgressEx& p, const ObrParamKey* key,
                  const obrstring* value) {
  ObrParamTransaction t(taskId);
  int rc = t.open();
  if (rc == 0) rc = t.set(kObrParamTransferred, (unsigned long long)p.transferredTotal);
  if (rc == 0) rc = t.set(kObrParamTotalSize, (unsigned long long)p.lengthTotal);
  // The item keys are chosen by p.index, so each item's count and length land under that item's
  // own pair of keys.
  if (rc == 0) rc = t.set(ObrParamItemTransferred(p.index), (unsigned long long)p.transferred);
  if (rc == 0) rc = t.set(ObrParamItemSize(p.index), (unsigned long long)p.length);
  // The two wrappers below pass key and value together, both null or both set.
  if (rc == 0 && key) rc = t.set(*key, *value);
  if (rc == 0) rc = t.commit();
  return rc;
}

}  // namespace

int storeProgress(int taskId, const ObrTaskProgressEx& p) {
  return StoreProgress(taskId, p, nullptr, nullptr);
}

int storeProgress(int taskId, const ObrTaskProgressEx& p, ObrParamKey key, const obrstring& value) {
  return StoreProgress(taskId, p, &key, &value);
}

void ObrTaskProgressUpdater::store(const ObrTaskProgressEx& progress) {
  // A fence answering negatively leaves m_stored as it was, so the byte gap keeps growing and the
  // next TransferProgressed tries again.
  if (m_fence != nullptr && m_fence->BeforeStore() < 0) return;
  // m_stored advances only on success. With kStoreInterval at 32 MiB and m_stored at 0, 40 MiB
  // stores, 60 MiB does not, and 72 MiB does.
  if (storeProgress(m_taskId, progress) == 0) m_stored = progress.transferredTotal;
}

void ObrTaskProgressUpdater::TransferStarted(const ObrTaskProgressEx& progress) {
  store(progress);
  m_next.TransferStarted(progress);
}

void ObrTaskProgressUpdater::TransferProgressed(const ObrTaskProgressEx& progress) {
  // The first test keeps the unsigned subtraction from wrapping when the total falls below the
  // last store; a wrapped gap would trigger a store at once.
  if (progress.transferredTotal > m_stored &&
      progress.transferredTotal - m_stored >= kStoreInterval) {
    store(progress);
  }
  m_next.TransferProgressed(progress);
}

void ObrTaskProgressUpdater::TransferEnded(const ObrTaskProgressEx& progress) {
  store(progress);
  m_next.TransferEnded(progress);
}

}  // namespace obr
