#include "pyrk/service/obr_job_manager.h"

#include <new>

#include "pyrk/base/obr_log.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"

namespace obr {

namespace {

using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

constexpr int32_t kKernelErrorBase = int32_t(0x80020000u);
constexpr int kQueueFullLocation = 156;

}  // namespace

std::atomic<ObrJobManager*> ObrJobManager::m_instance{nullptr};

ObrJobManager::ObrJobManager() = default;

ObrJobManager::~ObrJobManager() {
  // The thread is gone (term stops it first); the queued jobs and the current one are released
  // here without being run.
  m_current.Reset();
  m_queue.clear();
}

ObrJobManager* ObrJobManager::getInstance() {
  return m_instance.load(std::memory_order_acquire);
}

int ObrJobManager::init() {
  if (getInstance()) return kObrErrAlreadyStarted;
  ObrJobManager* manager = new (std::nothrow) ObrJobManager();
  if (!manager) return kObrErrNoMemory;
  int rc = manager->Initialize();
  if (rc != 0) {
    delete manager;
    return rc;
  }
  m_instance.store(manager, std::memory_order_release);
  return 0;
}

int ObrJobManager::term() {
  ObrJobManager* manager = getInstance();
  if (!manager) return 0;
  manager->Terminate();
  m_instance.store(nullptr, std::memory_order_release);
  delete manager;
  return 0;
}

int ObrJobManager::abort() {
  if (ObrJobManager* manager = getInstance()) manager->Abort();
  return 0;
}

int ObrJobManager::Enqueue(JobPtr job) {
  ObrJobManager* manager = getInstance();
  if (!manager) return kObrErrNotStarted;
  return manager->PushJob(static_cast<JobPtr&&>(job));
}

int ObrJobManager::Cancel(JobPtr job) {
  ObrJobManager* manager = getInstance();
  if (!manager) return kObrErrNotStarted;
  return manager->CancelJob(static_cast<JobPtr&&>(job));
}

int ObrJobManager::Initialize() {
  if (m_thread) return 0;
  JobThread* thread = new (std::nothrow) JobThread(*this);
  if (!thread) return kObrErrNoMemory;
  {
    Lock lock(m_mutex);
    m_stop = false;
    m_ended = false;
  }
  int started = thread->Start();
  if (started != 0) {
    delete thread;
    return started < 0 ? started : kKernelErrorBase + started;
  }
  m_thread = thread;
  return 0;
}

int ObrJobManager::Terminate() {
  if (!m_thread) return 0;
  m_thread->Cancel();
  {
    Lock lock(m_mutex);
    m_stop = true;
    m_cond.NotifyAll();
  }
  m_thread->Join();
  delete m_thread;
  m_thread = nullptr;
  return 0;
}

int ObrJobManager::Abort() {
  obrlist<JobPtr> dropped;  // released after the lock: a last reference destroys its job
  Lock lock(m_mutex);
  for (JobPtr& job : m_queue) job->Cancel();
  dropped.splice(dropped.end(), m_queue);
  if (m_current && !m_current->IsCanceled()) m_current->Cancel();
  m_cond.NotifyAll();
  return 0;
}

int ObrJobManager::PushJob(JobPtr job) {
  Lock lock(m_mutex);
  if (m_queue.size() >= kMaxQueued) {
    ObrLogError(kObrUnitJobManager, kQueueFullLocation, "\n");
    return kObrErrFailed;
  }
  if (job) m_queue.push_back(static_cast<JobPtr&&>(job));
  m_cond.NotifyAll();
  return 0;
}

int ObrJobManager::CancelJob(JobPtr job) {
  JobPtr dropped;  // released after the lock: a last reference destroys the job
  Lock lock(m_mutex);
  for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
    if (it->Get() == job.Get()) {
      dropped = static_cast<JobPtr&&>(*it);
      m_queue.erase(it);
      return 0;
    }
  }
  if (job && m_current.Get() == job.Get()) job->Cancel();
  return 0;
}

bool ObrJobManager::Holds(const ObrJob* job) const {
  if (!job) return false;
  Lock lock(m_mutex);
  if (m_current.Get() == job) return true;
  if (m_ended) return false;
  for (const JobPtr& queued : m_queue) {
    if (queued.Get() == job) return true;
  }
  return false;
}

bool ObrJobManager::stopRequested() const {
  return m_stop || ObrUT::isShutdownRequested();
}

void ObrJobManager::Run() {
  for (;;) {
    JobPtr job;
    {
      Lock lock(m_mutex);
      // Checked under the queue mutex, which Terminate holds to wake the loop: a stop cannot
      // slip in between this check and the wait.
      if (stopRequested()) {
        m_ended = true;
        return;
      }
      if (m_queue.empty()) {
        m_cond.Wait(0);
        continue;
      }
      m_current = m_queue.front();
      m_queue.pop_front();
      job = m_current;
    }
    if (!job->IsCanceled()) {
      int result = job->Run();
      job->Finished(result);
    }
    {
      Lock lock(m_mutex);
      m_current.Reset();
    }
    // The loop's own reference goes last, outside the lock: it may destroy the job.
  }
}

}  // namespace obr
