// The package installer's hooks. This processor has no installer: without a hook table every
// operation answers kObrErrNotSupported and changes nothing (a bool output stays untouched);
// callers take that as the answer.
//
// The hook table is where an installer would plug in: a table whose entry is set answers through
// that entry; an entry left null keeps the answer above. The daemon never sets one; tests set a
// table of doubles (tests/support/granting_doubles.h). Entries are added as callers need them.
#pragma once

#include "pyrk/base/obr_allocator.h"

namespace obr {

class ObrPkgInstaller {
 public:
  struct HookTable {
    int (*prohibitLaunchOfApplication)(const obrstring& titleId) = nullptr;
    int (*allowLaunchOfApplication)(const obrstring& titleId) = nullptr;
  };
  // Null: none. The table must outlive every call that may reach it.
  static void setHookTable(const HookTable* table);

  static int Prepromote(const obrstring& path);
  static int CanInstallGameAc(const obrstring& path, bool& out);
  static int Install(const obrstring& path);
  static int ApplyPatch(const obrstring& path);
  // While prohibited, the title's application may not be launched (a revert of its install state
  // needs that).
  static int ProhibitLaunchOfApplication(const obrstring& titleId);
  static int AllowLaunchOfApplication(const obrstring& titleId);
};

}  // namespace obr
