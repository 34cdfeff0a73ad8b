#include "pyrk/base/obr_pkg_installer.h"

#include <atomic>

#include "pyrk/base/obr_result.h"

namespace obr {

namespace {

std::atomic<const ObrPkgInstaller::HookTable*> g_hooks{nullptr};

// The table's entry with the arguments, or kObrErrNotSupported when it has none.
template <class Entry, class... Args>
int callHook(Entry ObrPkgInstaller::HookTable::*entry, Args&&... args) {
  const ObrPkgInstaller::HookTable* table = g_hooks.load();
  if (!table || !(table->*entry)) return kObrErrNotSupported;
  return (table->*entry)(args...);
}

}  // namespace

void ObrPkgInstaller::setHookTable(const HookTable* table) {
  g_hooks.store(table);
}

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
int ObrPkgInstaller::ProhibitLaunchOfApplication(const obrstring& titleId) {
  return callHook(&HookTable::prohibitLaunchOfApplication, titleId);
}
int ObrPkgInstaller::AllowLaunchOfApplication(const obrstring& titleId) {
  return callHook(&HookTable::allowLaunchOfApplication, titleId);
}

}  // namespace obr
