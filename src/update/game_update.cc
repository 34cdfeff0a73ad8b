// The five calls of the game patch version check. The library lock guards the handle's state
// only: a run does its network exchange without it, so that an abort from another thread can
// interrupt it, and the end of a handle waits in 100 ms steps until a run in progress is over.
#include <cstdio>
#include <cstring>

#include "core/quv_kernel.h"
#include "update/game_update_internal.h"
#include "update/game_update_port.h"
#include "update/quv_game_update.h"

namespace quv::Updater::GameUpdate {
namespace {

// Term drops the lock for this long between state checks.
constexpr uint32_t kTermWaitUs = 100'000;
// One byte of the field stays for the terminator.
constexpr size_t kTitleIdMaxChars = kQuvGameUpdateTitleIdSize - 1;
// The answer of the test switch.
constexpr const char* kTestSwitchVersion = "00.00";
constexpr uint32_t kTestSwitchFlags = 0x12;

// A title id is 1 to 12 letters, digits or "_": it becomes part of the request's path.
bool ValidTitleId(const char* text) {
  // A text unterminated within the field measures one more than the maximum and fails.
  const size_t length = strnlen(text, kQuvGameUpdateTitleIdSize);
  if (length == 0 || length > kTitleIdMaxChars) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Copies a text field of the caller's into one of ours, terminated within its size.
void CopyField(char* out, size_t size, const char* field, size_t fieldSize) {
  // The bound leaves out room for its terminator: size 8 and fieldSize 16 copy at most 7
  // characters and end them at out[7].
  const size_t n = strnlen(field, fieldSize < size ? fieldSize : size - 1);
  std::memcpy(out, field, n);
  out[n] = '\0';
}

struct Blocks {
  GameUpdateContext* context;
  GameUpdateHttp* http;
  GameUpdateParse* parse;
};

// Gives the blocks back; the HTTP block held the proxy's credentials and is wiped first.
void ReleaseBlocks(QuvGameUpdateFreeFunc release, const Blocks& b) {
  // Null blocks are skipped, so this also undoes a partly failed allocation.
  if (b.http != nullptr) {
    explicit_bzero(b.http, sizeof *b.http);
    release(b.http);
  }
  if (b.parse != nullptr) release(b.parse);
  if (b.context != nullptr) release(b.context);
}

// Every field of a new handle thus starts at zero, including values SetUp may leave unset.
void* Zeroed(QuvGameUpdateAllocFunc allocate, size_t size) {
  void* p = allocate(size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

// A nonzero return, from the reserved field or the version parse, makes Init release the blocks.
int32_t SetUp(const QuvGameUpdateInitParamInternal* param, const Blocks& b) {
  GameUpdateContext* context = b.context;
  context->allocate = param->allocate;
  context->release = param->release;
  if (param->reserved != 0) return kQuvGameUpdateErrInvalidArg;
  const char* title = param->requestTitleId[0] != '\0' ? param->requestTitleId : param->titleId;
  CopyField(context->requestTitleId, sizeof context->requestTitleId, title,
            kQuvGameUpdateTitleIdSize);
  CopyField(context->contentId, sizeof context->contentId, param->contentId,
            kQuvGameUpdateContentIdSize);
  context->systemVersion = param->systemVersion;
  // One byte wider than the caller's field, so a full, unterminated version still gets its
  // terminator.
  char version[kQuvGameUpdateVersionSize + 1] = {};
  CopyField(version, sizeof version, param->appVersion, kQuvGameUpdateVersionSize);
  // An empty version leaves appMajor and appMinor at zero.
  if (version[0] != '\0') {
    const int32_t rc = GameUpdateParseVersionStr(version, &context->appMajor, &context->appMinor,
                                                 kVersionFormTwoDigits);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace
}  // namespace quv::Updater::GameUpdate

using namespace quv::Updater::GameUpdate;

extern "C" {

int quvGameUpdateInitInternal(const QuvGameUpdateInitParamInternal* param,
                              QuvGameUpdateHandleInternal* handle) {
  if (param == nullptr || handle == nullptr) return kQuvGameUpdateErrInvalidArg;
  // Cleared first, so every failing return leaves the handle empty.
  handle->context = handle->http = handle->parse = nullptr;
  if (param->allocate == nullptr || param->release == nullptr) return kQuvGameUpdateErrInvalidArg;
  // The title ids are checked before anything is made: they become part of the request's path.
  const bool requestTitle = param->requestTitleId[0] != '\0';
  // With a request title id given, the title id is checked only if non-empty; without one, the
  // title id must be valid.
  if ((requestTitle && !ValidTitleId(param->requestTitleId)) ||
      ((!requestTitle || param->titleId[0] != '\0') && !ValidTitleId(param->titleId))) {
    return kQuvGameUpdateErrInvalidArg;
  }
  Blocks b{};
  b.context = static_cast<GameUpdateContext*>(Zeroed(param->allocate, sizeof(GameUpdateContext)));
  b.http = static_cast<GameUpdateHttp*>(Zeroed(param->allocate, sizeof(GameUpdateHttp)));
  b.parse = static_cast<GameUpdateParse*>(Zeroed(param->allocate, sizeof(GameUpdateParse)));
  if (b.context == nullptr || b.http == nullptr || b.parse == nullptr) {
    ReleaseBlocks(param->release, b);
    return kQuvGameUpdateErrNoMemory;
  }
  int32_t rc = SetUp(param, b);
  if (rc == 0 && quvNetPthreadMutexInit(&b.context->lock) != 0) rc = kQuvGameUpdateErrNoMemory;
  if (rc != 0) {
    ReleaseBlocks(param->release, b);
    return rc;
  }
  // Set before the HTTP setup, since GameUpdateVersionFileParseInit takes the handle.
  handle->context = b.context;
  handle->http = b.http;
  handle->parse = b.parse;
  GameUpdateHttpInit(b.http);
  // From here a negative result fails, and each failure undoes the earlier steps in reverse order.
  rc = GameUpdateHttpCreateTemplate(b.http);
  if (rc >= 0) {
    rc = GameUpdateHttpPrepareTransaction(b.context, b.http);
    if (rc >= 0) {
      rc = GameUpdateVersionFileParseInit(handle);
      if (rc < 0) GameUpdateHttpTerminateTransaction(b.http);
    }
    if (rc < 0) GameUpdateHttpDeleteTemplate(b.http);
  }
  if (rc < 0) {
    quvNetPthreadMutexDestroy(&b.context->lock);
    ReleaseBlocks(param->release, b);
    handle->context = handle->http = handle->parse = nullptr;
    return rc;
  }
  b.context->state = kStateReady;
  return rc;
}

int quvGameUpdateRunInternal(QuvGameUpdateHandleInternal* handle,
                             QuvGameUpdateResultInternal* result) {
  if (handle == nullptr || result == nullptr) return kQuvGameUpdateErrInvalidArg;
  GameUpdateContext* context = ContextOf(handle);
  if (context == nullptr) return kQuvGameUpdateErrNoContext;
  quvNetPthreadMutexLock(&context->lock);
  // A handle runs once: kStateDone answers 0 again without touching result, and a run in progress
  // gives kQuvGameUpdateErrBusy.
  const int32_t state = context->state;
  if (state != kStateReady) {
    quvNetPthreadMutexUnlock(&context->lock);
    if (state == kStateRunning || state == kStateAborting) return kQuvGameUpdateErrBusy;
    return state == kStateDone ? 0 : kQuvGameUpdateErrBadState;
  }
  // Claimed under the lock so no second run starts and Abort and Term see this one.
  context->state = kStateRunning;
  quvNetPthreadMutexUnlock(&context->lock);

  int32_t rc = 0;
  int32_t testSwitch = 0;
  // A failed registry read or a zero switch goes to the server.
  if (quvNetRegMgrGetQonTestPatch(&testSwitch) == 0 && testSwitch != 0) {
    // The test switch answers a patch without asking the server.
    result->kind = kQuvGameUpdateKindPatch;
    std::memcpy(result->version, kTestSwitchVersion, sizeof result->version);
    result->flags = kTestSwitchFlags;
  } else {
    rc = GameUpdateHttpRunTransaction(handle);
    if (rc >= 0) {
      CopyField(result->tagName, sizeof result->tagName, context->tagName, sizeof context->tagName);
      result->flags = context->flags;
      // A system requirement above the caller's wins over a patch: 0x01050000 required against
      // 0x01000000 gives kQuvGameUpdateKindNeedSystem and no version.
      if (context->requiredSystemVersion > context->systemVersion) {
        result->kind = kQuvGameUpdateKindNeedSystem;
        result->requiredSystemVersion = context->requiredSystemVersion;
      } else if (context->latestMajor == 0 && context->latestMinor == 0) {
        result->kind = kQuvGameUpdateKindNone;
      } else {
        result->kind = kQuvGameUpdateKindPatch;
        // Each part keeps two digits: 1 and 2 give "01.02", and a major of 123 gives "23".
        std::snprintf(result->version, sizeof result->version, "%02u.%02u",
                      unsigned(context->latestMajor % 100), unsigned(context->latestMinor % 100));
        result->requiredSystemVersion = context->requiredSystemVersion;
        int32_t listed = 0;
        const GameUpdatePackage* last = nullptr;
        // Counts the list; the title and change info come from its last node.
        for (const GameUpdatePackage* p = context->packages; p != nullptr; p = p->next) {
          last = p;
          ++listed;
        }
        result->packageCount = listed;
        if (last != nullptr) {
          CopyField(result->title, sizeof result->title, last->title, sizeof last->title);
          CopyField(result->changeInfoUrl, sizeof result->changeInfoUrl, last->changeInfoUrl,
                    sizeof last->changeInfoUrl);
        }
      }
    }
  }

  quvNetPthreadMutexLock(&context->lock);
  // An abort turns any result, success included, into kQuvGameUpdateErrAborted; setting kStateDone
  // ends Term's wait.
  if (context->state == kStateAborting) rc = kQuvGameUpdateErrAborted;
  context->state = kStateDone;
  quvNetPthreadMutexUnlock(&context->lock);
  return rc;
}

int quvGameUpdateGetPkgInfoInternal(QuvGameUpdateHandleInternal* handle, int index,
                                    QuvGameUpdatePkgInfo* info) {
  if (handle == nullptr || info == nullptr) return kQuvGameUpdateErrInvalidArg;
  GameUpdateContext* context = ContextOf(handle);
  if (context == nullptr) return kQuvGameUpdateErrNoContext;
  quvNetPthreadMutexLock(&context->lock);
  int32_t rc = 0;
  const GameUpdatePackage* p = context->packages;
  // Before a run finishes there are no packages yet, which is not a state error.
  if (context->state == kStateReady || context->state == kStateRunning ||
      context->state == kStateAborting) {
    rc = kQuvGameUpdateErrNoPackage;
  } else if (context->state != kStateDone) {
    rc = kQuvGameUpdateErrBadState;
  } else {
    // A negative index skips the walk and fails below; index 2 of a two-package list leaves p null
    // and fails too.
    for (int i = 0; p != nullptr && i < index; ++i) p = p->next;
    if (index < 0 || p == nullptr) rc = kQuvGameUpdateErrNoPackage;
  }
  if (rc == 0) {
    // Copied under the lock, which Term also holds while freeing the list.
    info->size = p->size;
    std::memcpy(info->sha1, p->sha1, sizeof info->sha1);
    std::memcpy(info->manifestUrl, p->manifestUrl, sizeof info->manifestUrl);
    info->packageType = p->packageType;
  }
  quvNetPthreadMutexUnlock(&context->lock);
  return rc;
}

int quvGameUpdateAbortInternal(QuvGameUpdateHandleInternal* handle) {
  if (handle == nullptr) return kQuvGameUpdateErrInvalidArg;
  GameUpdateContext* context = ContextOf(handle);
  if (context == nullptr) return kQuvGameUpdateErrNoContext;
  // Abort returns the lock call's result; outside kStateRunning it changes nothing.
  const int32_t rc = quvNetPthreadMutexLock(&context->lock);
  if (context->state == kStateRunning) {
    // The run holds no lock while transferring, so this interrupts it; it then returns
    // kQuvGameUpdateErrAborted.
    GameUpdateHttpAbortTransaction(HttpOf(handle));
    context->state = kStateAborting;
  }
  quvNetPthreadMutexUnlock(&context->lock);
  return rc;
}

int quvGameUpdateTermInternal(QuvGameUpdateHandleInternal* handle) {
  if (handle == nullptr) return kQuvGameUpdateErrInvalidArg;
  GameUpdateContext* context = ContextOf(handle);
  if (context == nullptr) return kQuvGameUpdateErrNoContext;
  GameUpdateHttp* http = HttpOf(handle);
  quvNetPthreadMutexLock(&context->lock);
  // Only states above kStateNone and at most kStateDone pass, relying on the constants' numeric
  // order.
  if (context->state <= kStateNone || context->state > kStateDone) {
    quvNetPthreadMutexUnlock(&context->lock);
    return kQuvGameUpdateErrBadState;
  }
  if (context->state == kStateRunning) {
    GameUpdateHttpAbortTransaction(http);
    context->state = kStateAborting;
  }
  // The lock is dropped for each sleep so the run can set kStateDone; a run ending 250 ms later is
  // seen after the third sleep.
  while (context->state == kStateRunning || context->state == kStateAborting) {
    quvNetPthreadMutexUnlock(&context->lock);
    quvKernelUsleep(kTermWaitUs);
    quvNetPthreadMutexLock(&context->lock);
  }
  // Freed under the lock; no run can be in progress now.
  GameUpdateFreePackages(context);
  quvNetPthreadMutexUnlock(&context->lock);
  GameUpdateHttpTerminateTransaction(http);
  GameUpdateHttpDeleteTemplate(http);
  context->state = kStateNone;
  quvNetPthreadMutexDestroy(&context->lock);
  // context->release is read before the call, so it still works though the context block is
  // released last.
  ReleaseBlocks(context->release, {context, http, ParseOf(handle)});
  // No pointers to freed blocks remain in the handle.
  handle->context = handle->http = handle->parse = nullptr;
  return 0;
}

}  // extern "C"
