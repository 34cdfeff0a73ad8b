// The patch checker: asks the game patch version check (quvGameUpdate*Internal) whether a newer
// patch exists for one game, and keeps the answer, the request it sent and the package list for
// the task dispatcher. One checker serves one game: the triggers create it, call Check, hand it
// to the dispatcher when the answer reports something, and delete it; deletion ends the library
// handle.
//
// Registry int 0x642EF0A5 (the patch check mode), read at creation: non-zero answers "no newer
// patch" without asking anything.
//
// Threads: Check blocks on its caller's thread for the whole HTTPS request; Cancel may come from
// another thread and goes to the library, which guards its own state. No lock of its own.
#pragma once

#include <cstdint>

#include "update/quv_game_update.h"
#include "update/quv_upsrv.h"

namespace quv::Updater::Checker {

inline constexpr uint32_t kRegKeyPatchCheckMode = 0x642EF0A5;  // int

class PatchChecker {
 public:
  PatchChecker();
  virtual ~PatchChecker();
  PatchChecker(const PatchChecker&) = delete;
  PatchChecker& operator=(const PatchChecker&) = delete;

  // Asks the library about the game of `request` and copies its answer. kUpdErrPatchNotInitialized,
  // kUpdErrInvalidArgument for a null argument, 0 with a zeroed answer when the patch check mode
  // is set, kUpdErrPatchRequestFlag for a request whose flag is not 0, else the library's result.
  // A second Check ends the handle of the first before it starts again.
  int Check(const QuvUpsrvUpdateCheckGameUpdateParam* request,
            QuvUpsrvUpdateCheckGameUpdateResult* answer);
  // Copies of the raw answer and of the request as the library got it: kUpdErrNoPatchResult
  // before a successful Check.
  int GetResult(QuvGameUpdateResultInternal* out) const;
  int GetInitParam(QuvGameUpdateInitParamInternal* out) const;
  // One package of the answer, as the library reports it or as the trigger's record.
  int GetPackageInfo(int index, QuvGameUpdatePkgInfo* out);
  int GetPackageInfo(int index, QuvUpsrvUpdateCheckGameUpdatePackageInfo* out);
  // Aborts a Check in progress (from another thread).
  int Cancel();

  // 0 and the registry's patch check mode (0 when it cannot be read); kUpdErrInvalidArgument.
  static int getPatchCheckMode(int* out);
  static int getSdkVersion(uint32_t* out);
  static bool hasSignupUser() { return false; }

  bool isInitialized() const { return m_isInitialized; }

 private:
  int initialize();
  int finalize();

  QuvGameUpdateHandleInternal* m_handle = nullptr;
  QuvGameUpdateInitParamInternal* m_initParam = nullptr;
  QuvGameUpdateResultInternal* m_result = nullptr;
  int m_patchCheckMode = 0;
  bool m_isAnswered = false;
  bool m_isInitialized = false;
  bool m_handleStarted = false;  // Init was called on the handle: Term must end it
};

}  // namespace quv::Updater::Checker
