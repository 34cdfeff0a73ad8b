/*
 * Stands in for the five game update calls: each counts its calls in one process-wide
 * GameUpdateDouble and answers with the results the test set there. Init marks a handle by
 * pointing its context at a static int and counts it live; the other calls refuse a handle without
 * a context, and Term clears it, so liveHandles returns to 0 when every Init has its Term.
 */
#include "update/game_update_double.h"

namespace update_test {

namespace {
// Marks a handle that Init has set up.
int g_handleMark = 0;
}  // namespace

GameUpdateDouble& GameUpdate() {
  static GameUpdateDouble state;
  return state;
}

void ResetGameUpdateDouble() {
  GameUpdate() = GameUpdateDouble();
}

}  // namespace update_test

using update_test::GameUpdate;

int quvGameUpdateInitInternal(const QuvGameUpdateInitParamInternal* param,
                              QuvGameUpdateHandleInternal* handle) {
  if (param == nullptr || handle == nullptr) return kQuvGameUpdateErrInvalidArg;
  ++GameUpdate().inits;
  // Recorded even when initResult makes Init fail.
  GameUpdate().lastInit = *param;
  if (GameUpdate().initResult < 0) return GameUpdate().initResult;
  // A handle still marked is refused without being counted live.
  if (handle->context != nullptr) return kQuvGameUpdateErrBadState;  // never ended
  handle->context = &update_test::g_handleMark;
  ++GameUpdate().liveHandles;
  return 0;
}

int quvGameUpdateRunInternal(QuvGameUpdateHandleInternal* handle,
                             QuvGameUpdateResultInternal* result) {
  if (handle == nullptr || handle->context == nullptr) return kQuvGameUpdateErrNoContext;
  ++GameUpdate().runs;
  // A negative runResult returns before result is written; otherwise answer is copied and
  // runResult returned.
  if (GameUpdate().runResult < 0) return GameUpdate().runResult;
  *result = GameUpdate().answer;
  return GameUpdate().runResult;
}

int quvGameUpdateGetPkgInfoInternal(QuvGameUpdateHandleInternal* handle, int index,
                                    QuvGameUpdatePkgInfo* info) {
  if (handle == nullptr || handle->context == nullptr) return kQuvGameUpdateErrNoContext;
  ++GameUpdate().pkgInfos;
  if (index < 0 || size_t(index) >= GameUpdate().packages.size()) {
    return kQuvGameUpdateErrNoPackage;
  }
  *info = GameUpdate().packages[size_t(index)];
  return 0;
}

int quvGameUpdateAbortInternal(QuvGameUpdateHandleInternal* handle) {
  if (handle == nullptr || handle->context == nullptr) return kQuvGameUpdateErrNoContext;
  ++GameUpdate().aborts;
  return 0;
}

int quvGameUpdateTermInternal(QuvGameUpdateHandleInternal* handle) {
  if (handle == nullptr || handle->context == nullptr) return kQuvGameUpdateErrNoContext;
  ++GameUpdate().terms;
  --GameUpdate().liveHandles;
  handle->context = nullptr;
  return 0;
}
