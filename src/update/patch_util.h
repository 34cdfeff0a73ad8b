// Game patches: no update task and no phase machine; the patch is registered with the transfer
// service as one transfer task, which does the rest. When the service already holds a patch task
// for the same content, the newer patch version wins.
//
// Threads: the caller's; no lock (the transfer service serialises its own calls).
#pragma once

#include <cstdint>

#include "pyrk/service/quv_pyrk.h"
#include "update/download_task.h"

namespace quv::Updater::Update {

// The title a patch without one is registered with.
inline constexpr const char* kNoTitle = "NO TITLE";

class PatchUtil {
 public:
  // 0 when registered, or when a listed patch of the same content was kept or replaced;
  // kTaskErrInvalid for a task that is not a game patch, has no items or a total size of 0; a
  // failed replacement's code when the listed patch was unregistered without a replacement; else
  // the registration's failure.
  static int CreateTask(const DownloadTask& task);
  // Replaces the listed patch of the record's content id when the record's version is greater.
  static int handleDuplicatedTask(const QuvPyrkDownloadPatchParam* param, int32_t* taskId);
  // kTaskErrInvalid when no terminating zero lies within maxLength bytes.
  static int convertAppVersion(const char* text, unsigned maxLength, unsigned* out);

 private:
  static int replaceQueued(const QuvPyrkDownloadPatchParam* param, int32_t* taskId,
                           bool* unregistered);
};

}  // namespace quv::Updater::Update
