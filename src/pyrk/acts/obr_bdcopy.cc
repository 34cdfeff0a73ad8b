/*
 * Implements the disc-copy scheduler and its process-wide facade. The facade's Open builds a
 * configuration from three title paths, the disc package's header and the bitmap's length, signals
 * the disc inserted, then takes the drive. Every later facade call passes the stored owner handle
 * on. The scheduler holds its lock around each call, refuses a handle that is not the owner's, and
 * forwards to Current(): the controller set through SetController, else the one chosen at
 * construction.
 */
#include "pyrk/acts/obr_bdcopy.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/log.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_pkg_information.h"
#include "pyrk/base/obr_qon_resolver.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/tasks/obr_task_path_util.h"

namespace obr {
namespace {

// Disc copy modes above this are not printed.
constexpr int kLastPrintedMode = 7;

using Scoped = mox::thread::ScopedLock<mox::thread::RMutex>;

// folder(title) + "/" + name.
int TitlePath(int (*folder)(const obrstring&, obrstring&), const char* titleId,
              const obrstring& name, obrstring& out) {
  obrstring dir;
  int rc = folder(titleId, dir);
  // A negative answer from the folder function ends here; a non-negative one counts as success.
  if (rc < 0) return rc;
  return ObrTaskPathUtil::CombinePath(dir, name, out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The controllers.

ObrBdScheduler::BdCopyController::BdCopyController()
    : FixedController(kObrErrNotSupported, kObrErrNotSupported) {}

ObrBdScheduler::NullController::NullController()
    : FixedController(kObrErrInvalidState, kObrErrNotSupported) {}

// ---------------------------------------------------------------------------------------------
// ObrBdScheduler

std::atomic<ObrBdScheduler::IBdCopyController*> ObrBdScheduler::s_controller{nullptr};

// m_current starts at the refusing controller and nothing here changes it. The mode is compared as
// a signed int, so a mode of -1 is printed too, as 0xffffffff.
ObrBdScheduler::ObrBdScheduler() : m_lock("QuvPyrkBdScheduler", 0), m_current(&m_nullController) {
  int mode = ObrUT::getBdCopyMode();
  if (mode <= kLastPrintedMode) platform::Printf("BD Copy : 0x%x\n", unsigned(mode));
}

ObrBdScheduler::~ObrBdScheduler() {
  // m_owner comes from strdup, so it goes back with free; free of null does nothing.
  std::free(m_owner);
}

void ObrBdScheduler::SetController(IBdCopyController* controller) {
  // Stored without the scheduler's lock; every scheduler reads it anew through Current, so the
  // switch reaches each one at its next call.
  s_controller.store(controller);
}

ObrBdScheduler::IBdCopyController* ObrBdScheduler::Current() const {
  IBdCopyController* set = s_controller.load();
  return set != nullptr ? set : m_current;
}

int ObrBdScheduler::InsertedDisc(const ObrBdCopyConfiguration& configuration) {
  Scoped lock(m_lock);
  // The lock is held through the controller call, so a disc signal never interleaves with an
  // ownership change or a copy operation.
  return Current()->InsertedDisc(configuration);
}

int ObrBdScheduler::EjectedDisc() {
  Scoped lock(m_lock);
  return Current()->EjectedDisc();
}

int ObrBdScheduler::AcquireOwnership(const char* titleId, void*& handle) {
  if (titleId == nullptr) return kObrErrInvalidArgument;
  Scoped lock(m_lock);
  // One owner at a time: a second acquire, even for the same title, fails until ReleaseOwnership.
  if (m_owner != nullptr) return kObrErrInvalidState;
  m_owner = strdup(titleId);
  if (m_owner == nullptr) return kObrErrNoMemory;
  handle = m_owner;
  return 0;
}

int ObrBdScheduler::ReleaseOwnership(void* handle) {
  Scoped lock(m_lock);
  if (!IsOwner(handle)) return kObrErrInvalidState;
  // The controller must stop before the owner is dropped; a refused Stop returns with m_owner and
  // the handle unchanged.
  int rc = Current()->Stop();
  if (rc < 0) return rc;
  std::free(m_owner);
  m_owner = nullptr;
  return 0;
}

int ObrBdScheduler::GetTitleId(void* handle, obrstring& titleId) {
  Scoped lock(m_lock);
  if (!IsOwner(handle)) return kObrErrInvalidState;
  // Copied under the lock, so a concurrent release cannot free the text while it is read.
  titleId = m_owner;
  return 0;
}

int ObrBdScheduler::StartRipping(void* handle) {
  Scoped lock(m_lock);
  // Each forwarding call has this shape; a null handle never matches, so it is refused even while
  // the drive is free.
  return IsOwner(handle) ? Current()->StartRipping() : kObrErrInvalidState;
}
int ObrBdScheduler::StartGameCopy(void* handle) {
  Scoped lock(m_lock);
  return IsOwner(handle) ? Current()->StartGameCopy() : kObrErrInvalidState;
}
int ObrBdScheduler::Stop(void* handle) {
  Scoped lock(m_lock);
  return IsOwner(handle) ? Current()->Stop() : kObrErrInvalidState;
}
int ObrBdScheduler::Request(void* handle, const obrvector<ObrBdCopyIoRequest>& requests) {
  Scoped lock(m_lock);
  return IsOwner(handle) ? Current()->Request(requests) : kObrErrInvalidState;
}
int ObrBdScheduler::GetRequestLeft(void* handle, uint8_t value, int& left) {
  Scoped lock(m_lock);
  return IsOwner(handle) ? Current()->GetRequestLeft(value, left) : kObrErrInvalidState;
}
int ObrBdScheduler::CancelRequest(void* handle) {
  Scoped lock(m_lock);
  return IsOwner(handle) ? Current()->CancelRequest() : kObrErrInvalidState;
}
int ObrBdScheduler::PrioritizedRequest(void* handle,
                                       const obrvector<ObrBdCopyIoRequest>& requests) {
  Scoped lock(m_lock);
  return IsOwner(handle) ? Current()->PrioritizedRequest(requests) : kObrErrInvalidState;
}
int ObrBdScheduler::GetPrioritizedRequestLeft(void* handle, int& left) {
  Scoped lock(m_lock);
  return IsOwner(handle) ? Current()->GetPrioritizedRequestLeft(left) : kObrErrInvalidState;
}
int ObrBdScheduler::CancelPrioritizedRequest(void* handle) {
  Scoped lock(m_lock);
  return IsOwner(handle) ? Current()->CancelPrioritizedRequest() : kObrErrInvalidState;
}
int ObrBdScheduler::GetState(void* handle, uint32_t& state) const {
  Scoped lock(m_lock);
  return IsOwner(handle) ? Current()->GetState(state) : kObrErrInvalidState;
}

// ---------------------------------------------------------------------------------------------
// ObrBdCopy

std::atomic<ObrBdCopy*> ObrBdCopy::s_instance{nullptr};

int ObrBdCopy::Initialize() {
  if (s_instance.load() != nullptr) return kObrErrAlreadyStarted;
  // nothrow new gives null instead of throwing, which becomes kObrErrNoMemory.
  ObrBdCopy* instance = new (std::nothrow) ObrBdCopy;
  if (instance == nullptr) return kObrErrNoMemory;
  s_instance.store(instance);
  return 0;
}

int ObrBdCopy::Terminate() {
  // Taking the instance out first makes GetInstance answer null before it is destroyed; a second
  // Terminate finds null and answers 0. ReleaseAndEject's answer does not change the result.
  ObrBdCopy* instance = s_instance.exchange(nullptr);
  if (instance == nullptr) return 0;
  instance->ReleaseAndEject();
  delete instance;
  return 0;
}

ObrBdCopy* ObrBdCopy::GetInstance() {
  return s_instance.load();
}

int ObrBdCopy::ReleaseAndEject() {
  // When the release fails, as it does with no owner, the handle is kept and no eject signal is
  // sent.
  int rc = m_scheduler.ReleaseOwnership(m_ownerHandle);
  if (rc < 0) return rc;
  m_ownerHandle = nullptr;
  return m_scheduler.EjectedDisc();
}

int ObrBdCopy::Open(const char* titleId) {
  if (titleId == nullptr) return kObrErrInvalidArgument;
  ObrBdCopyConfiguration config;
  int rc = TitlePath(ObrTaskPathUtil::GetAppDirectoryNameOnDisc, titleId,
                     ObrTaskPathUtil::GetAppPkgFileName(), config.m_sourcePath);
  if (rc < 0) return rc;

  ObrPkgInformation info;
  {
    ObrFileReader reader(nullptr);
    rc = reader.open(config.m_sourcePath.c_str(), 0);
    if (rc < 0) return rc;
    rc = ObrQonResolver::GetPkgInfo(reader, info);
    if (rc < 0) return rc;
    reader.close();
  }

  rc = TitlePath(ObrTaskPathUtil::GetAppDirectoryName, titleId,
                 ObrTaskPathUtil::GetAppPkgFileName(), config.m_destinationPath);
  if (rc < 0) return rc;
  rc = TitlePath(ObrTaskPathUtil::GetTesvinDirectoryName, titleId,
                 ObrTaskPathUtil::GetTesvinBdCopyBitmapFileName(), config.m_bitmapPath);
  if (rc < 0) return rc;
  unsigned long long bitmapLength = 0;
  rc = ObrFileUT::GetFileLength(config.m_bitmapPath.c_str(), bitmapLength);
  if (rc < 0) return rc;
  // Only the header's size and offset go into the configuration; m_bitmapHeaderSize keeps its
  // default.
  config.m_packageSize = info.m_packageSize;
  config.m_outerOffset = info.m_outerOffset;
  config.m_bitmapLength = bitmapLength;

  // The disc is signalled before ownership is taken, so a refused signal leaves the drive free;
  // with the refusing controller Open ends here.
  rc = m_scheduler.InsertedDisc(config);
  if (rc < 0) return rc;
  void* handle = nullptr;
  rc = m_scheduler.AcquireOwnership(titleId, handle);
  if (rc < 0) return rc;
  // The handle is stored only after both the signal and the acquire succeeded.
  m_ownerHandle = handle;
  return 0;
}

int ObrBdCopy::Close() {
  return ReleaseAndEject();
}

int ObrBdCopy::StartRipping() {
  return m_scheduler.StartRipping(m_ownerHandle);
}
int ObrBdCopy::StartGameCopy() {
  return m_scheduler.StartGameCopy(m_ownerHandle);
}
int ObrBdCopy::Stop() {
  return m_scheduler.Stop(m_ownerHandle);
}
int ObrBdCopy::Request(const obrvector<ObrBdCopyIoRequest>& requests) {
  return m_scheduler.Request(m_ownerHandle, requests);
}
int ObrBdCopy::GetRequestLeft(uint8_t value, int& left) {
  return m_scheduler.GetRequestLeft(m_ownerHandle, value, left);
}
int ObrBdCopy::CancelRequest() {
  return m_scheduler.CancelRequest(m_ownerHandle);
}
int ObrBdCopy::PrioritizedRequest(const obrvector<ObrBdCopyIoRequest>& requests) {
  return m_scheduler.PrioritizedRequest(m_ownerHandle, requests);
}
int ObrBdCopy::GetPrioritizedRequestLeft(int& left) {
  return m_scheduler.GetPrioritizedRequestLeft(m_ownerHandle, left);
}
int ObrBdCopy::CancelPrioritizedRequest() {
  return m_scheduler.CancelPrioritizedRequest(m_ownerHandle);
}
int ObrBdCopy::GetState(uint32_t& state) const {
  return m_scheduler.GetState(m_ownerHandle, state);
}

int ObrBdCopy::Abort(const char* titleId) {
  obrstring owner;
  int rc = m_scheduler.GetTitleId(m_ownerHandle, owner);
  if (rc < 0) return rc;
  // A null title, or one that differs from the owner's, leaves the drive held and answers 0.
  if (titleId == nullptr || owner != titleId) return 0;
  // The release's answer is not returned. When the release succeeds, the disc is signalled ejected
  // once inside it and again below, and a positive second answer such as 1 becomes 0.
  ReleaseAndEject();
  rc = m_scheduler.EjectedDisc();
  return rc < 0 ? rc : 0;
}

int ObrBdCopy::Abort() {
  // A failed release sends no signal inside it, so the disc is then signalled ejected only once,
  // by the next line, whose answer is returned.
  ReleaseAndEject();
  return m_scheduler.EjectedDisc();
}

}  // namespace obr
