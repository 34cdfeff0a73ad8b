// Base of the units of work that the service's job thread runs (file pre-allocation, the patch
// check). Jobs live on the process heap, shared through mox::common::SharedPtr. Cancel may come
// from any thread; the job thread reads the flag before Run.
#pragma once

#include <atomic>

#include "pyrk/base/obr_allocator.h"

namespace obr {

class ObrJob {
 public:
  // A null name gives the empty name.
  explicit ObrJob(const char* name);
  virtual ~ObrJob();
  ObrJob(const ObrJob&) = delete;
  ObrJob& operator=(const ObrJob&) = delete;

  // Sets the cancelled flag; derived jobs extend it to stop work in progress.
  virtual void Cancel();
  virtual int Run() = 0;
  // Called with Run's result; the base does nothing.
  virtual void Finished(int result);

  bool IsCanceled() const { return m_canceled.load(std::memory_order_acquire); }
  const obrstring& name() const { return m_name; }

 private:
  obrstring m_name;
  std::atomic<bool> m_canceled{false};
};

}  // namespace obr
