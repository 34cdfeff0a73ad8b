#include "pyrk/base/obr_pkg_installer.h"

#include "pyrk/base/obr_result.h"

namespace obr {

int ObrPkgInstaller::Prepromote(const obrstring&) {
  return kObrErrNotSupported;
}
int ObrPkgInstaller::CanInstallGameAc(const obrstring&, bool&) {
  return kObrErrNotSupported;
}
int ObrPkgInstaller::Install(const obrstring&) {
  return kObrErrNotSupported;
}
int ObrPkgInstaller::ApplyPatch(const obrstring&) {
  return kObrErrNotSupported;
}
int ObrPkgInstaller::ProhibitLaunchOfApplication(const obrstring&) {
  return kObrErrNotSupported;
}
int ObrPkgInstaller::AllowLaunchOfApplication(const obrstring&) {
  return kObrErrNotSupported;
}

}  // namespace obr
