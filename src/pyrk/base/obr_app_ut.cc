/*
 * Keeps one process-wide ObrAppUT behind a lazily made AppState. The static entry points take the
 * state's mutex, check that Initialize has made the instance, and then call its unlocked set
 * operations on m_launched. Initialize and Terminate create and destroy the instance under that
 * same mutex, so a query never sees it half built. The installed check and the launched content id
 * take no lock and touch no instance; they go to the installer's hook table when it has the entry.
 */
#include "pyrk/base/obr_app_ut.h"

#include <new>

#include "mox/thread.h"
#include "pyrk/base/obr_pkg_installer.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

// The instance pointer and its mutex; the mutex lives for the whole process.
struct AppState {
  mox::thread::Mutex mutex{"QuvPyrkObrAppUTMutex"};
  ObrAppUT* instance = nullptr;
};

AppState& State() {
  // Allocated once and never deleted, so the mutex is never destroyed at exit and a late Terminate
  // or query still finds it.
  static AppState* state = new AppState();
  return *state;
}

using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

}  // namespace

int ObrAppUT::Initialize() {
  Lock lock(State().mutex);
  if (State().instance) return kObrErrAlreadyStarted;
  // With nothrow new, a failed allocation gives null instead of throwing, and that null is
  // answered as kObrErrNoMemory.
  State().instance = new (std::nothrow) ObrAppUT();
  return State().instance ? 0 : kObrErrNoMemory;
}

int ObrAppUT::Terminate() {
  Lock lock(State().mutex);
  delete State().instance;
  State().instance = nullptr;
  return 0;
}

int ObrAppUT::AddLaunchedApplication(const obrstring& titleId) {
  Lock lock(State().mutex);
  if (!State().instance) return kObrErrNotStarted;
  State().instance->addLaunchedApplication(titleId);
  return 0;
}

int ObrAppUT::RemoveLaunchedApplication(const obrstring& titleId) {
  Lock lock(State().mutex);
  if (!State().instance) return kObrErrNotStarted;
  State().instance->removeLaunchedApplication(titleId);
  return 0;
}

int ObrAppUT::IsApplicationRunning(const obrstring& titleId, bool& out) {
  Lock lock(State().mutex);
  if (!State().instance) return kObrErrNotStarted;
  out = State().instance->isLaunchedApplication(titleId);
  return 0;
}

int ObrAppUT::IsApplicationInstalled(const obrstring& titleId, bool& out) {
  const ObrPkgInstaller::HookTable* hooks = ObrPkgInstaller::hookTable();
  if (!hooks || !hooks->isApplicationInstalled) return kObrErrNotSupported;
  return hooks->isApplicationInstalled(titleId, out);
}

int ObrAppUT::GetApplicationLaunchedContentId(obrstring& out) {
  const ObrPkgInstaller::HookTable* hooks = ObrPkgInstaller::hookTable();
  if (!hooks || !hooks->getApplicationLaunchedContentId) return kObrErrNotSupported;
  return hooks->getApplicationLaunchedContentId(out);
}

void ObrAppUT::addLaunchedApplication(const obrstring& titleId) {
  m_launched.insert(titleId);
}

void ObrAppUT::removeLaunchedApplication(const obrstring& titleId) {
  m_launched.erase(titleId);
}

bool ObrAppUT::isLaunchedApplication(const obrstring& titleId) const {
  return m_launched.count(titleId) != 0;
}

}  // namespace obr
