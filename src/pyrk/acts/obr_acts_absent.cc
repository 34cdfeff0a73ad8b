// The creation calls as the daemon links them while it has no acts: none creates an act, so a
// task that runs stops with 0x80990050 ("no act").
#include "pyrk/acts/obr_act.h"

namespace obr {

ObrAct* NewObrActDlDak(ObrTask&) {
  return nullptr;
}
ObrAct* NewObrActDlPkgGame(ObrTask&) {
  return nullptr;
}
ObrAct* NewObrActDlPkgGameAc(ObrTask&) {
  return nullptr;
}
ObrAct* NewObrActDlPkgGamePatch(ObrTask&) {
  return nullptr;
}
ObrAct* NewObrActDlPkgAuto(ObrTask&) {
  return nullptr;
}
ObrAct* NewObrActUpStorageFacebook(ObrTask&) {
  return nullptr;
}
ObrAct* NewObrActUpStorageTwitter(ObrTask&) {
  return nullptr;
}
ObrAct* NewObrActTesvin(ObrTaskTesvin&) {
  return nullptr;
}
ObrAct* NewObrActTesvinBdCopy(ObrTaskTesvin&) {
  return nullptr;
}
ObrAct* NewObrActTesvinEmu(ObrTaskTesvin&) {
  return nullptr;
}

}  // namespace obr

// The content-server queries need the account and product lookups of the acts; without them
// every query fails, and registrations store no query string.
#include "pyrk/acts/obr_cdn.h"
#include "pyrk/base/obr_result.h"

namespace obr {

int ObrCdn::getCdnQueryGamePkg(int32_t, obrstring&) {
  return kObrErrFailed;
}
int ObrCdn::getCdnQueryGamePatch(obrstring&) {
  return kObrErrFailed;
}

}  // namespace obr
