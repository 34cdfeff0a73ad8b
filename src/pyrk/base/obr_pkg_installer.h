// The package installer's hooks. This processor has no installer: every operation answers
// kObrErrNotSupported and changes nothing (a bool output stays untouched); callers take that as
// the answer.
#pragma once

#include "pyrk/base/obr_allocator.h"

namespace obr {

class ObrPkgInstaller {
 public:
  static int Prepromote(const obrstring& path);
  static int CanInstallGameAc(const obrstring& path, bool& out);
  static int Install(const obrstring& path);
  static int ApplyPatch(const obrstring& path);
  static int ProhibitLaunchOfApplication(const obrstring& titleId);
  static int AllowLaunchOfApplication(const obrstring& titleId);
};

}  // namespace obr
