// Bringing a file to a requested length on the job thread (ObrJobTruncate), and the request that
// waits for it on the caller's thread (RequestUfsTruncate).
//
// A job is submitted with ObrJobTruncate::Submit: once the job manager has accepted it, the file
// is created, or emptied when it exists, before Submit returns; a job the manager refuses leaves
// the file as it was. Run (on the job thread) waits for that step, checks the free space against
// the size and sizes the file; Finished hands the outcome to the completion callback exactly once
// for a job that ran. A job dropped from the queue (cancelled there, an abort, the job thread's
// end) never calls its callback.
//
// Locks: one recursive mutex "QuvPyrkFsUtilTruncate" shared by all truncate jobs serialises
// Cancel and Finished, so a cancel either reaches the callback (0x8099000B) or comes after it.
// The job manager calls Cancel with its queue mutex held: the queue mutex comes first. Each job's
// own gate mutex comes last and is held only around its flag.
#pragma once

#include <cstdint>

#include "mox/cancel.h"
#include "mox/thread.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_job.h"
#include "pyrk/service/obr_job_manager.h"

namespace obr {

class ObrJobTruncate : public ObrJob {
 public:
  using Callback = void (*)(int result, void* user);

  struct TruncateParam {
    Callback callback = nullptr;
    void* user = nullptr;
    obrstring path;
    unsigned long long size = 0;
  };

  // The mutex all truncate jobs share.
  static constexpr const char* kMutexName = "QuvPyrkFsUtilTruncate";

  // Copies the request; touches no file (Submit creates it).
  explicit ObrJobTruncate(const TruncateParam& param);
  // Closes the file when it is still open.
  ~ObrJobTruncate() override;

  // A new job on the process heap, held by the pointer: kObrErrNoMemory when it cannot be made.
  static int Make(const TruncateParam& param, ObrJobManager::JobPtr& out);
  // Queues the job (ObrJobManager::Enqueue) and, once accepted, creates or empties its file
  // (mode 0770), keeping the creation's result for Run: 0, or the refusal with the file
  // untouched.
  static int Submit(const ObrJobManager::JobPtr& job);

  // Marks the job cancelled and breaks off a length change in progress.
  void Cancel() override;
  // After the creation step: its error when the file could not be made; the free-space query's
  // error; kObrErrNoFreeSpace when the size passes the free space above the reserve;
  // else the length change's result (kObrErrNotSupported here), the file closed.
  int Run() override;
  // The callback with kObrErrCanceled for a cancelled job, else with the result.
  void Finished(int result) override;

  // The creation step, done by Submit once the job is queued. Run waits for it.
  void Create();

 private:
  Callback m_callback;
  void* m_user;
  obrstring m_path;
  unsigned long long m_size;
  int m_createResult = 0;
  ObrFileEx m_file;
  // Set once the creation step is over; Run waits for it under m_gateMutex.
  mox::thread::Mutex m_gateMutex{"QuvPyrkFsUtilTruncateGate"};
  mox::thread::Cond m_gateCond{m_gateMutex};
  bool m_created = false;
};

// Gives the file the size through a truncate job on the job thread and waits for it, polling
// every 200 ms of the daemon's clock and watching cancel (may be null). 0 or the job's result;
// kObrErrCanceled when cancel reports cancelled, when the job was cancelled, or when the job left
// the job manager without running (dropped by a cancel or an abort, or the job thread ended);
// the manager's refusal (kObrErrFailed for a full queue) at once. Once it returns no completion
// can touch the request any more.
int RequestUfsTruncate(const obrstring& path, unsigned long long size,
                       const mox::common::cancel_obj::CancelObj* cancel);

}  // namespace obr
