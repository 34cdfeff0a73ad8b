// The creation calls of the acts that the daemon does not have yet: none creates an act, so a
// task of such a kind that runs stops with 0x80990050 ("no act").
#include "pyrk/acts/obr_act.h"

namespace obr {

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

}  // namespace obr
