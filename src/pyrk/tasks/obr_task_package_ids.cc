/*
 * Fills the struct from a task database: the content id is read as text and assigned, then the
 * title id is read and checked by the validator. The first failure returns at once, leaving any
 * field already set.
 */
#include "pyrk/tasks/obr_task_package_ids.h"

#include "pyrk/base/obr_log.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_value_validator.h"

namespace obr {

int ObrTaskPackageIds::read(const ObrParamExtraction& ex, unsigned unit, int location) {
  obrstring text;
  int rc = ex.get(kObrParamContentId, text);
  if (rc != 0) return rc;
  if ((rc = contentId.Assign(text)) != 0) return rc;
  if ((rc = ex.get(kObrParamTitleId, titleId)) != 0) return rc;
  if (!ObrTaskValueValidator::isValidTitleId(titleId.c_str())) {
    ObrLogError(unit, location, "\n");
    return kObrErrFailed;
  }
  return 0;
}

}  // namespace obr
