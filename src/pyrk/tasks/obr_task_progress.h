// Storing a transfer's progress in its task's database, so that a restarted task resumes from
// the last stored position: storeProgress writes the keys that ObrTask::Restore reads back, and
// ObrTaskProgressUpdater, placed by an act in front of its progress listener, calls it at the
// start and end of a transfer and once per 32 MiB in between, each time behind the act's fence
// (what must be on the disk first) when it has one.
#pragma once

#include <cstdint>

#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/tasks/obr_task_listener.h"

namespace obr {

// One transaction: keys 122 (total transferred), 123 (total length), then the item's transferred
// count and length (5003 + 32 i, 5002 + 32 i). The first failure is returned and nothing is
// committed.
int storeProgress(int taskId, const ObrTaskProgressEx& progress);
// The same with one more text in the transaction: `value` under `key`.
int storeProgress(int taskId, const ObrTaskProgressEx& progress, ObrParamKey key,
                  const obrstring& value);

class ObrTaskProgressUpdater : public IObrTaskProgressListener {
 public:
  // Bytes of growth between two stores during a transfer.
  static constexpr uint64_t kStoreInterval = 0x2000000;

  // What must be on the disk before a store may say so (the bytes transferred, the marks for
  // them): BeforeStore runs right before each store, and a negative answer skips the store.
  class Fence {
   public:
    virtual int BeforeStore() = 0;

   protected:
    ~Fence() = default;
  };

  ObrTaskProgressUpdater(IObrTaskProgressListener& next, int taskId, Fence* fence = nullptr)
      : m_next(next), m_taskId(taskId), m_fence(fence) {}

  // Each stores (TransferProgressed only after kStoreInterval bytes more than the last
  // successful store) and then passes the record on, whatever the store answered: a failed
  // store (or fence) is tried again at the next call.
  void TransferStarted(const ObrTaskProgressEx& progress) override;
  void TransferProgressed(const ObrTaskProgressEx& progress) override;
  void TransferEnded(const ObrTaskProgressEx& progress) override;

 private:
  void store(const ObrTaskProgressEx& progress);

  IObrTaskProgressListener& m_next;
  int m_taskId;
  Fence* m_fence;
  uint64_t m_stored = 0;  // total transferred at the last successful store
};

}  // namespace obr
