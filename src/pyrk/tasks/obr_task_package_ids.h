// The content id and title id of a task that installs a package (the package downloads and the
// Tesvin tasks), as stored in keys 116 and 124. The task manager finds such tasks by either.
#pragma once

#include "pyrk/base/obr_allocator.h"
#include "pyrk/tasks/obr_task_content_id.h"

namespace obr {

class ObrParamExtraction;

struct ObrTaskPackageIds {
  ObrTaskContentId contentId;
  obrstring titleId;  // nine characters

  // Reads both keys: a read or assignment failure is returned; a title id of another length is
  // logged with the reporting unit and location and gives kObrErrFailed.
  int read(const ObrParamExtraction& extraction, unsigned unit, int location);
  // Exactly the title id (same length and characters); null false.
  bool isEqualTitleId(const char* text) const { return text && titleId == text; }
};

}  // namespace obr
