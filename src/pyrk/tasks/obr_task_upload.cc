/*
 * Picks the upload act from the service type held in the param word, and restores that type and
 * the user id from the database.
 */
#include "pyrk/tasks/obr_task_upload.h"

#include "pyrk/acts/obr_act.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/tasks/obr_task_param.h"

namespace obr {
namespace {

constexpr int kServiceFacebook = 1;
constexpr int kServiceTwitter = 3;

}  // namespace

ObrAct* ObrTaskUpload::createNewActor() {
  switch (getExtParam()) {
    case kServiceFacebook:
      return NewObrActUpStorageFacebook(*this);
    case kServiceTwitter:
      return NewObrActUpStorageTwitter(*this);
    default:
      return nullptr;
  }
}

int ObrTaskUpload::postrestore(ObrParamExtraction& ex, QuvPyrkTaskParam& param) {
  restoreUserId(ex);
  // Cleared first, so a restore without key 300 leaves type 0, for which createNewActor yields
  // null.
  param.value = kObrParamWordExt.set(param.value, 0);
  int service = 0;
  if (ex.get(kObrParamUploadService, service) == 0) {
    param.value = kObrParamWordExt.set(param.value, uint32_t(service));
  }
  return 0;
}

}  // namespace obr
