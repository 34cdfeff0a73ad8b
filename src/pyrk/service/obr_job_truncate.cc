#include "pyrk/service/obr_job_truncate.h"

#include <atomic>
#include <new>

#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"

namespace obr {
namespace {

using RLock = mox::thread::ScopedLock<mox::thread::RMutex>;
using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

// Built before main and never destroyed: a job may finish on the job thread at exit.
mox::thread::RMutex& TruncateMutex() {
  static mox::thread::RMutex& mutex = *new mox::thread::RMutex(ObrJobTruncate::kMutexName);
  return mutex;
}
[[maybe_unused]] const bool kTruncateMutexBuilt = (TruncateMutex(), true);

// The request's pause between two looks at its job.
constexpr unsigned kPollMs = 200;

}  // namespace

ObrJobTruncate::ObrJobTruncate(const TruncateParam& param)
    : ObrJob(""),
      m_callback(param.callback),
      m_user(param.user),
      m_path(param.path),
      m_size(param.size) {}

ObrJobTruncate::~ObrJobTruncate() {
  m_file.Close();
}

int ObrJobTruncate::Make(const TruncateParam& param, ObrJobManager::JobPtr& out) {
  ObrJobTruncate* job = new (std::nothrow) ObrJobTruncate(param);
  if (!job) return kObrErrNoMemory;
  out = ObrJobManager::JobPtr(job);
  return 0;
}

int ObrJobTruncate::Submit(const ObrJobManager::JobPtr& job) {
  int rc = ObrJobManager::Enqueue(job);
  if (rc < 0) return rc;
  // Accepted: the file is emptied now, whatever becomes of the job; Run waits for this step.
  static_cast<ObrJobTruncate*>(job.Get())->Create();
  return 0;
}

void ObrJobTruncate::Create() {
  int rc = m_file.Create(m_path.c_str());
  Lock lock(m_gateMutex);
  m_createResult = rc;
  m_created = true;
  m_gateCond.NotifyAll();
}

int ObrJobTruncate::Run() {
  {
    Lock lock(m_gateMutex);
    while (!m_created) m_gateCond.Wait(0);
  }
  if (!m_file.IsValid()) return m_createResult;
  unsigned long long free = 0;
  int rc = ObrFileUT::getAvailableFreeSpace(free);
  if (rc != 0) return rc;
  if (m_size > free) return kObrErrNoFreeSpace;
  rc = m_file.UfsTruncate(m_size);
  m_file.Close();
  return rc;
}

void ObrJobTruncate::Cancel() {
  RLock lock(TruncateMutex());
  ObrJob::Cancel();
  m_file.UfsCancelTruncate();
}

void ObrJobTruncate::Finished(int result) {
  RLock lock(TruncateMutex());
  if (m_callback) m_callback(IsCanceled() ? kObrErrCanceled : result, m_user);
}

namespace {

// What the completion hands back to its waiting request.
struct Completion {
  std::atomic<bool> done{false};
  int result = kObrErrCanceled;

  static void Finished(int result, void* user) {
    auto* self = static_cast<Completion*>(user);
    self->result = result;
    self->done.store(true, std::memory_order_release);
  }
};

}  // namespace

int RequestUfsTruncate(const obrstring& path, unsigned long long size,
                       const mox::common::cancel_obj::CancelObj* cancel) {
  Completion completion;
  ObrJobTruncate::TruncateParam param;
  param.callback = &Completion::Finished;
  param.user = &completion;
  param.path = path;
  param.size = size;
  ObrJobManager::JobPtr job;
  int rc = ObrJobTruncate::Make(param, job);
  if (rc < 0) return rc;
  rc = ObrJobTruncate::Submit(job);
  if (rc < 0) return rc;

  bool cancelSent = false;
  for (;;) {
    if (cancel && cancel->IsCanceled() && !cancelSent) {
      ObrJobManager::Cancel(job);
      cancelSent = true;
    }
    // Whether the manager still holds the job is read before the completion flag: Finished runs
    // before the manager lets go of the job, so a job no longer held has either completed (the
    // flag shows it now) or left without running and will never complete.
    ObrJobManager* manager = ObrJobManager::getInstance();
    bool held = manager && manager->Holds(job.Get());
    if (completion.done.load(std::memory_order_acquire)) break;
    if (!held) break;
    ObrUT::sleep(kPollMs);
  }
  int result =
      completion.done.load(std::memory_order_acquire) ? completion.result : kObrErrCanceled;
  if (job->IsCanceled() || (cancel && cancel->IsCanceled())) result = kObrErrCanceled;
  return result;
}

}  // namespace obr
