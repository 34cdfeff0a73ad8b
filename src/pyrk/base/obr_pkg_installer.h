// The package installer's hooks. This processor has no installer: without a hook table every
// operation answers kObrErrNotSupported and changes nothing (a bool output stays untouched);
// callers take that as the answer.
//
// The hook table is where an installer would plug in: a table whose entry is set answers through
// that entry; an entry left null keeps the answer above. The daemon never sets one; tests set a
// table of doubles (tests/support/granting_doubles.h, tests/support/installer_double.h). Entries
// are added as callers need them. The table also carries the application checks of ObrAppUT
// (IsApplicationInstalled, GetApplicationLaunchedContentId) and the file sizing of ObrFileEx
// (UfsTruncate), which answer the same way.
#pragma once

#include "pyrk/base/obr_allocator.h"

namespace obr {

class ObrPkgInstaller {
 public:
  struct HookTable {
    int (*prohibitLaunchOfApplication)(const obrstring& titleId) = nullptr;
    int (*allowLaunchOfApplication)(const obrstring& titleId) = nullptr;
    int (*prepromote)(const obrstring& path) = nullptr;
    int (*canInstallGameAc)(const obrstring& contentId, bool& out) = nullptr;
    int (*install)(const obrstring& path) = nullptr;
    int (*applyPatch)(const obrstring& titleId) = nullptr;
    int (*isApplicationInstalled)(const obrstring& titleId, bool& out) = nullptr;
    int (*getApplicationLaunchedContentId)(obrstring& out) = nullptr;
    // The file's descriptor and the length it is to get.
    int (*ufsTruncate)(int fd, unsigned long long size) = nullptr;
  };
  // Null: none. The table must outlive every call that may reach it.
  static void setHookTable(const HookTable* table);
  // The table set, or null.
  static const HookTable* hookTable();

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
