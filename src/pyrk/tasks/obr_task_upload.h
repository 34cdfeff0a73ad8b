// An upload task (kind 2): one file to a social-network service, the service type (key 300) in
// bits 27-31 of the param word.
#pragma once

#include "pyrk/tasks/obr_task.h"

namespace obr {

class ObrTaskUpload : public ObrTask {
 public:
  ObrTaskUpload(int taskId, ObrTaskEventBroadcaster& broadcaster) : ObrTask(taskId, broadcaster) {}

  int getType() const override { return kTypeUpload; }
  int Accept(IObrTaskVisitor& visitor) override { return visitor.Visit(*this); }
  // By service type: 1 Facebook, 3 Twitter; none for the others.
  ObrAct* createNewActor() override;

 protected:
  // Keys 117 (user id) and 300 (service type) when present. Always 0.
  int postrestore(ObrParamExtraction& extraction, QuvPyrkTaskParam& param) override;
};

}  // namespace obr
