/*
 * Registers a game patch as a single transfer task: CreateTask copies the task's items into zeroed
 * records, fills the patch record, and registers it. When registration reports a duplicate,
 * replaceQueued finds the listed patch task of the same content id, compares both versions through
 * convertAppVersion, and only when the new version is greater unregisters the listed task before
 * registering the new one.
 */
#include "update/patch_util.h"

#include <cstring>
#include <vector>

#include "update/update_task_result.h"

namespace quv::Updater::Update {

namespace {

// The registration code that sends CreateTask into the replacement path.
constexpr int32_t kPyrkErrDuplicated = int32_t(0x80990015u);

}  // namespace

int PatchUtil::convertAppVersion(const char* text, unsigned maxLength, unsigned* out) {
  if (text == nullptr || out == nullptr) return kTaskErrInvalid;
  size_t length = strnlen(text, maxLength);
  // strnlen stops at maxLength, so a length above maxLength - 1 means there is no terminator. With
  // maxLength 6, "01.05" (length 5) passes, while six non-zero bytes give length 6 and are
  // refused. A maxLength of 0 is refused before maxLength - 1 could wrap.
  if (maxLength == 0 || length > maxLength - 1) return kTaskErrInvalid;
  *out = PatchDownloadTask::convertPatchVersionStrToUint32(text);
  return 0;
}

int PatchUtil::CreateTask(const DownloadTask& task) {
  std::vector<DownloadItem> items;
  if (int rc = task.GetItems(items); rc != 0) return rc;
  std::vector<QuvPyrkDownloadItemParam> records(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // Each record is zeroed before Get, and Get's result is ignored, so an item that fails leaves
    // a zero record behind.
    std::memset(&records[i], 0, sizeof(records[i]));
    (void)items[i].Get(&records[i]);
  }
  QuvPyrkDownloadPatchParam param;
  if (int rc = task.Get(&param); rc != 0) return rc;
  // Checks the counts from task.Get before they are replaced: itemCount is then overwritten with
  // the number of records built.
  if (param.itemCount == 0 || param.totalSize == 0) return kTaskErrInvalid;
  param.items = records.data();
  param.itemCount = static_cast<uint32_t>(records.size());
  if (param.title == nullptr || param.title[0] == '\0') param.title = kNoTitle;
  param.iconPath = "";
  int32_t id = -1;
  int rc = quvPyrkDownloadRegisterTaskPatch(&param, &id);
  // Any code other than the duplicate one, success included, is returned as it stands.
  if (rc != kPyrkErrDuplicated) return rc;
  bool unregistered = false;
  rc = replaceQueued(&param, &id, &unregistered);
  // A replacement error is reported only when the listed patch was already unregistered. A kept
  // patch, or a lookup that failed before anything was removed, gives 0.
  return unregistered ? rc : 0;
}

int PatchUtil::handleDuplicatedTask(const QuvPyrkDownloadPatchParam* param, int32_t* taskId) {
  bool unregistered = false;
  // Unlike CreateTask, every failure of replaceQueued comes back here, including those before
  // anything was unregistered.
  return replaceQueued(param, taskId, &unregistered);
}

// Sets `unregistered` once the listed patch is gone, so that CreateTask can tell a replacement
// that failed half way (the listed patch removed, the new one refused) from a kept patch.
int PatchUtil::replaceQueued(const QuvPyrkDownloadPatchParam* param, int32_t* taskId,
                             bool* unregistered) {
  if (param == nullptr || taskId == nullptr) return kTaskErrInvalid;
  int32_t queued = -1;
  int rc = quvPyrkDownloadFindTaskByContentId(param->contentId, QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH,
                                              &queued);
  if (rc != 0) return rc;
  // Zero-initialised, but when the service fills all kPatchVersionSize bytes, convertAppVersion
  // refuses the unterminated text.
  char text[kPatchVersionSize] = {};
  size_t length = 0;
  rc = quvPyrkGetTaskInfoValueString(queued, QUV_PYRK_TASK_INFO_PATCH_VERSION, text,
                                     kPatchVersionSize, &length);
  if (rc != 0) return rc;
  unsigned queuedVersion = 0;
  if (int bad = convertAppVersion(text, kPatchVersionSize, &queuedVersion); bad != 0) return bad;
  unsigned newVersion = 0;
  if (int bad = convertAppVersion(param->patchVersion2, kPatchVersionSize, &newVersion); bad != 0) {
    return bad;
  }
  // An equal or older new version keeps the listed patch; taskId is left unwritten.
  if (newVersion <= queuedVersion) return 0;
  // Unregistering comes first, so a failed registration afterwards leaves no patch listed; the
  // flag set next lets CreateTask report it.
  if (rc = quvPyrkDownloadUnregisterTask(queued); rc != 0) return rc;
  *unregistered = true;
  return quvPyrkDownloadRegisterTaskPatch(param, taskId);
}

}  // namespace quv::Updater::Update
