/*
 * Creates a patch-check job with flag 1 for the content id and hands it to the job manager,
 * passing on a memory failure or a negative enqueue result.
 */
#include "pyrk/acts/obr_job_patch_checker.h"

#include <new>

#include "pyrk/base/obr_result.h"
#include "pyrk/service/obr_job_manager.h"

namespace obr {

int RequestPatchCheck(const obrstring& contentId) {
  constexpr uint8_t kFlagCheck = 1;
  ObrJobPatchChecker* job =
      new (std::nothrow) ObrJobPatchChecker(ObrJobPatchChecker::PatchCheckParam{contentId, kFlagCheck});
  if (!job) return kObrErrNoMemory;
  int rc = ObrJobManager::Enqueue(ObrJobManager::JobPtr(job));
  return rc < 0 ? rc : 0;
}

}  // namespace obr
