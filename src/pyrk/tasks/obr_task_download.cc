/*
 * Restores, compares and equips download tasks. After a task's database is open, postrestore reads
 * its stored keys: package sub types get their content and title ids into m_ids, which
 * IsEqualContentID and IsEqualTitleID read under the param mutex, and sub type 5 gets its source
 * type packed into the param word. createNewActor picks the act that runs the task by its sub type
 * and returns null for any sub type it does not list.
 */
#include "pyrk/tasks/obr_task_download.h"

#include "pyrk/acts/obr_act.h"
#include "pyrk/base/obr_log.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_param.h"
#include "pyrk/tasks/obr_task_value_validator.h"

namespace obr {
namespace {

constexpr int kLocBadTitleId = 86;
constexpr int kLocBadSourceType = 113;

using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

}  // namespace

bool ObrTaskDownload::isPackageSubType(unsigned subType) {
  return subType == QUV_PYRK_TASK_SUB_TYPE_GAME || subType == QUV_PYRK_TASK_SUB_TYPE_GAME_AC ||
         subType == QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH || subType == QUV_PYRK_TASK_SUB_TYPE_AUTO;
}

bool ObrTaskDownload::IsEqualContentID(const ObrTaskContentId& contentId) const {
  // The sub type is tested before the lock is taken; only package sub types ever have m_ids filled
  // by postrestore.
  if (!isPackageSubType(getSubType())) return false;
  Lock lock(paramMutex());
  return m_ids.contentId.IsEqual(contentId);
}

bool ObrTaskDownload::IsEqualTitleID(const char* titleId) const {
  if (!isPackageSubType(getSubType())) return false;
  Lock lock(paramMutex());
  return m_ids.isEqualTitleId(titleId);
}

ObrAct* ObrTaskDownload::createNewActor() {
  switch (getSubType()) {
    case QUV_PYRK_TASK_SUB_TYPE_DAK:
      return NewObrActDlDak(*this);
    case QUV_PYRK_TASK_SUB_TYPE_GAME:
      return NewObrActDlPkgGame(*this);
    case QUV_PYRK_TASK_SUB_TYPE_GAME_AC:
      return NewObrActDlPkgGameAc(*this);
    case QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH:
      return NewObrActDlPkgGamePatch(*this);
    case QUV_PYRK_TASK_SUB_TYPE_AUTO:
      return NewObrActDlPkgAuto(*this);
    default:
      return nullptr;
  }
}

int ObrTaskDownload::postrestore(ObrParamExtraction& ex, QuvPyrkTaskParam& param) {
  unsigned subType = kObrParamWordSubType.get(param.value);
  if (isPackageSubType(subType)) {
    // The ids are read into a local first, so m_ids is replaced under the lock only once every key
    // has been read; a failed read leaves it untouched.
    ObrTaskPackageIds ids;
    int rc = ids.read(ex, kObrUnitDownloadTask, kLocBadTitleId);
    if (rc != 0) return rc;
    int packageFlag = 0;
    // A missing or unreadable key 131 counts as 0, and only the value 1 sets the package bit.
    bool package = ex.get(kObrParamPackageFlag, packageFlag) == 0 && packageFlag == 1;
    param.value = kObrParamWordPackage.set(param.value, package);
    restoreUserId(ex);
    Lock lock(paramMutex());
    m_ids = ids;
    return 0;
  }
  if (subType == QUV_PYRK_TASK_SUB_TYPE_DAK) {
    int sourceType = 0;
    int rc = ex.get(kObrParamSourceType, sourceType);
    if (rc != 0) return rc;
    if (!ObrTaskValueValidator::isValid(QuvPyrkDownloadSourceType(sourceType))) {
      ObrLogError(kObrUnitDownloadTask, kLocBadSourceType, "\n");
      return kObrErrFailed;
    }
    param.value = kObrParamWordExt.set(param.value, uint32_t(sourceType));
  }
  // Other sub types need nothing restored here.
  return 0;
}

}  // namespace obr
