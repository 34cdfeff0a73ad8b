/*
 * Forwards each static installer operation to one entry of a process-wide hook table. With no
 * table set, or a null entry, the call returns kObrErrNotSupported and leaves outputs as they
 * were.
 */
#include "pyrk/base/obr_pkg_installer.h"

#include <atomic>
#include <utility>

#include "pyrk/base/obr_result.h"

namespace obr {

namespace {

std::atomic<const ObrPkgInstaller::HookTable*> g_hooks{nullptr};

// The table's entry with the arguments, or kObrErrNotSupported when it has none.
template <class Entry, class... Args>
int callHook(Entry ObrPkgInstaller::HookTable::*entry, Args&&... args) {
  // Loaded once per call, so the null test and the call go through the same table even if
  // setHookTable runs meanwhile.
  const ObrPkgInstaller::HookTable* table = g_hooks.load();
  if (!table || !(table->*entry)) return kObrErrNotSupported;
  // Arguments are forwarded, so a bool& output binds to the caller's variable.
  return (table->*entry)(std::forward<Args>(args)...);
}

}  // namespace

void ObrPkgInstaller::setHookTable(const HookTable* table) {
  // The pointer is stored, not the table; the caller keeps it alive.
  g_hooks.store(table);
}

const ObrPkgInstaller::HookTable* ObrPkgInstaller::hookTable() {
  return g_hooks.load();
}

int ObrPkgInstaller::Prepromote(const obrstring& path) {
  return callHook(&HookTable::prepromote, path);
}
int ObrPkgInstaller::CanInstallGameAc(const obrstring& path, bool& out) {
  return callHook(&HookTable::canInstallGameAc, path, out);
}
int ObrPkgInstaller::Install(const obrstring& path) {
  return callHook(&HookTable::install, path);
}
int ObrPkgInstaller::ApplyPatch(const obrstring& path) {
  return callHook(&HookTable::applyPatch, path);
}
int ObrPkgInstaller::ProhibitLaunchOfApplication(const obrstring& titleId) {
  return callHook(&HookTable::prohibitLaunchOfApplication, titleId);
}
int ObrPkgInstaller::AllowLaunchOfApplication(const obrstring& titleId) {
  return callHook(&HookTable::allowLaunchOfApplication, titleId);
}

}  // namespace obr
