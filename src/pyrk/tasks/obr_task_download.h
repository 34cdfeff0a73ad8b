// A download task (kind 1): system-software images (sub type 5), game packages (6), add-on
// content (7), game patches (8) and packages whose header decides their kind (12). The package
// sub types carry a content id and a title id, by which the task manager finds them.
#pragma once

#include "pyrk/tasks/obr_task.h"
#include "pyrk/tasks/obr_task_package_ids.h"

namespace obr {

class ObrTaskDownload : public ObrTask {
 public:
  ObrTaskDownload(int taskId, ObrTaskEventBroadcaster& broadcaster)
      : ObrTask(taskId, broadcaster) {}

  int getType() const override { return kTypeDownload; }
  int Accept(IObrTaskVisitor& visitor) override { return visitor.Visit(*this); }
  // Package sub types only.
  bool IsEqualContentID(const ObrTaskContentId& contentId) const override;
  // Package sub types only: exactly the title id (same length and characters); null false.
  bool IsEqualTitleID(const char* titleId) const override;
  // By sub type: 5, 6, 7, 8, 12; none for the others.
  ObrAct* createNewActor() override;

  // Whether the sub type is one of the package sub types (6, 7, 8, 12).
  static bool isPackageSubType(unsigned subType);

 protected:
  // Package sub types: keys 116 (content id), 124 (a title id of nine characters), 131 (bit 22
  // when exactly 1) and 117 (user id, when present). Sub type 5: key 112 (the source type, below
  // 3) into bits 27-31. A title id or source type that does not fit is logged, kObrErrFailed.
  int postrestore(ObrParamExtraction& extraction, QuvPyrkTaskParam& param) override;

 private:
  ObrTaskPackageIds m_ids;  // under paramMutex()
};

}  // namespace obr
