// The set of launched applications (title ids), kept while the service runs so that downloads and
// installs leave a running game's files alone. One instance at most, created by Initialize and
// destroyed by Terminate; every static operation runs under one mutex that lives for the process.
#pragma once

#include "pyrk/base/obr_allocator.h"

namespace obr {

class ObrAppUT {
 public:
  // 0; kObrErrAlreadyStarted when the instance exists (the set is kept).
  static int Initialize();
  // Always 0.
  static int Terminate();
  // 0, or kObrErrNotStarted without an instance. Adding twice changes nothing; removing an
  // absent title is fine.
  static int AddLaunchedApplication(const obrstring& titleId);
  static int RemoveLaunchedApplication(const obrstring& titleId);
  // 0 with out set, or kObrErrNotStarted with out untouched.
  static int IsApplicationRunning(const obrstring& titleId, bool& out);
  // Not available on this processor: kObrErrNotSupported, out untouched (unless the installer's
  // hook table, obr_pkg_installer.h, answers).
  static int IsApplicationInstalled(const obrstring& titleId, bool& out);
  static int GetApplicationLaunchedContentId(obrstring& out);

  // The unlocked set operations behind the static forms.
  void addLaunchedApplication(const obrstring& titleId);
  void removeLaunchedApplication(const obrstring& titleId);
  bool isLaunchedApplication(const obrstring& titleId) const;

 private:
  obrset<obrstring> m_launched;
};

}  // namespace obr
