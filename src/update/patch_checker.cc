/*
 * Runs one game's patch check through the game update library and hands the answer to the
 * trigger's structures. Construction reads the patch check mode and allocates three blocks: the
 * handle, the init parameters and the result. Check clears them and fills the init parameters from
 * the request and the SDK version. It then calls Init and Run on the handle and copies the result
 * into the caller's answer. GetResult and GetInitParam return copies of the blocks once a Check
 * has succeeded. GetPackageInfo and Cancel pass straight to the library handle. Term is called on
 * the handle only after Init has been called on it.
 */
#include "update/patch_checker.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/quv_regmgr.h"
#include "update/checker_util.h"
#include "update/update_result.h"

namespace quv::Updater::Checker {

namespace {

// Allocate and Release become the library's allocator, so each block the library takes during a
// run comes from malloc and goes back to free.
void* Allocate(size_t size) {
  return std::malloc(size);
}
void Release(void* block) {
  std::free(block);
}

// Copies the whole fixed array byte for byte. The static_assert rejects differing widths at
// compile time, so a copy can neither overrun nor truncate.
template <size_t N, size_t M>
void CopyText(char (&to)[N], const char (&from)[M]) {
  static_assert(N == M, "fields of one width");
  std::memcpy(to, from, N);
}

}  // namespace

PatchChecker::PatchChecker() {
  // A failed allocation leaves the checker uninitialized, and the public calls then return
  // kUpdErrPatchNotInitialized.
  m_isInitialized = initialize() == 0;
}

PatchChecker::~PatchChecker() {
  finalize();
}

int PatchChecker::initialize() {
  getPatchCheckMode(&m_patchCheckMode);
  m_handle = new (std::nothrow) QuvGameUpdateHandleInternal{};
  m_initParam = new (std::nothrow) QuvGameUpdateInitParamInternal{};
  m_result = new (std::nothrow) QuvGameUpdateResultInternal{};
  // finalize frees whichever blocks were allocated (delete of null does nothing) and nulls all
  // three pointers.
  if (m_handle == nullptr || m_initParam == nullptr || m_result == nullptr) {
    finalize();
    return kUpdErrNoMemory;
  }
  return 0;
}

int PatchChecker::finalize() {
  delete m_initParam;
  m_initParam = nullptr;
  delete m_result;
  m_result = nullptr;
  int rc = 0;
  if (m_handle != nullptr) {
    // Term runs only on a handle that Init was called on, and its code is what finalize returns.
    if (m_handleStarted) rc = quvGameUpdateTermInternal(m_handle);
    m_handleStarted = false;
    delete m_handle;
    m_handle = nullptr;
  }
  return rc;
}

int PatchChecker::Check(const QuvUpsrvUpdateCheckGameUpdateParam* request,
                        QuvUpsrvUpdateCheckGameUpdateResult* answer) {
  if (!m_isInitialized) return kUpdErrPatchNotInitialized;
  if (request == nullptr || answer == nullptr) return kUpdErrInvalidArgument;
  // The answer is zeroed before the mode check, so the patch-check-mode reply is all zeros.
  std::memset(answer, 0, sizeof *answer);
  if (m_patchCheckMode != 0) return 0;
  if (request->requestFlag != 0) return kUpdErrPatchRequestFlag;
  uint32_t sdkVersion = 0;
  int rc = getSdkVersion(&sdkVersion);
  if (rc != 0) return rc;

  // A handle left from an earlier Check is ended first, so that no run's blocks are left behind
  // and the library starts from a handle it does not know.
  m_isAnswered = false;
  if (m_handleStarted) {
    quvGameUpdateTermInternal(m_handle);
    m_handleStarted = false;
  }
  *m_handle = {};
  *m_result = {};
  *m_initParam = {};
  m_initParam->allocate = Allocate;
  m_initParam->release = Release;
  m_initParam->reserved = 0;
  CopyText(m_initParam->titleId, request->titleId);
  CopyText(m_initParam->appVersion, request->appVersion);
  CopyText(m_initParam->contentId, request->contentId);
  CopyText(m_initParam->requestTitleId, request->requestTitleId);
  m_initParam->systemVersion = sdkVersion;
  m_initParam->reserved2 = request->reserved;

  // Set before Init, so that even a failed Init is ended by Term in the next Check or in finalize.
  m_handleStarted = true;
  rc = quvGameUpdateInitInternal(m_initParam, m_handle);
  if (rc < 0) return rc;
  rc = quvGameUpdateRunInternal(m_handle, m_result);
  // Only negative codes stop here. A positive code from Run still fills the answer and is
  // returned.
  if (rc < 0) return rc;

  answer->kind = m_result->kind;
  CopyText(answer->version, m_result->version);
  CopyText(answer->tagName, m_result->tagName);
  CopyText(answer->title, m_result->title);
  CopyText(answer->changeInfoUrl, m_result->changeInfoUrl);
  answer->packageCount = m_result->packageCount;
  answer->flags = m_result->flags;
  m_isAnswered = true;
  return rc;
}

int PatchChecker::GetResult(QuvGameUpdateResultInternal* out) const {
  if (!m_isInitialized) return kUpdErrPatchNotInitialized;
  if (out == nullptr) return kUpdErrInvalidArgument;
  if (!m_isAnswered) return kUpdErrNoPatchResult;
  *out = *m_result;
  return 0;
}

int PatchChecker::GetInitParam(QuvGameUpdateInitParamInternal* out) const {
  if (!m_isInitialized) return kUpdErrPatchNotInitialized;
  if (out == nullptr) return kUpdErrInvalidArgument;
  if (!m_isAnswered) return kUpdErrNoPatchResult;
  *out = *m_initParam;
  return 0;
}

// Index range is left to the library, which returns kQuvGameUpdateErrNoPackage past the last
// package.
int PatchChecker::GetPackageInfo(int index, QuvGameUpdatePkgInfo* out) {
  if (!m_isInitialized) return kUpdErrPatchNotInitialized;
  if (out == nullptr) return kUpdErrInvalidArgument;
  return quvGameUpdateGetPkgInfoInternal(m_handle, index, out);
}

int PatchChecker::GetPackageInfo(int index, QuvUpsrvUpdateCheckGameUpdatePackageInfo* out) {
  if (!m_isInitialized) return kUpdErrPatchNotInitialized;
  if (out == nullptr) return kUpdErrInvalidArgument;
  QuvGameUpdatePkgInfo info{};
  const int rc = quvGameUpdateGetPkgInfoInternal(m_handle, index, &info);
  if (rc != 0) return rc;
  out->size = info.size;
  std::memcpy(out->sha1, info.sha1, sizeof out->sha1);
  CopyText(out->manifestUrl, info.manifestUrl);
  // Reserved bytes are zeroed rather than left as the caller's.
  std::memset(out->reserved, 0, sizeof out->reserved);
  out->packageType = info.packageType;
  return 0;
}

int PatchChecker::Cancel() {
  if (!m_isInitialized) return kUpdErrPatchNotInitialized;
  // Neither m_isAnswered nor m_handleStarted is checked, so another thread can abort while Check
  // is blocked.
  return quvGameUpdateAbortInternal(m_handle);
}

int PatchChecker::getPatchCheckMode(int* out) {
  if (out == nullptr) return kUpdErrInvalidArgument;
  *out = 0;
  int32_t mode = 0;
  // An unreadable key leaves the mode at 0, which means a real check is made.
  if (quvRegMgrGetInt(kRegKeyPatchCheckMode, &mode) == 0) *out = mode;
  return 0;
}

int PatchChecker::getSdkVersion(uint32_t* out) {
  return Util::GetSdkVersion(out);
}

}  // namespace quv::Updater::Checker
