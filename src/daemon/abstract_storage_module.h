// The "AbstractStorage" entry of the module table: the storage layer over a 1 MiB heap of its own.
#pragma once

#include <cstdint>

#include "mox/heap_allocator.h"
#include "storage/abs_alloc.h"

namespace quv::daemon {

// The storage layer's allocator: a heap of 1 MiB named "QuvYolCoreAbsStorage" (it takes its own
// block). One static instance exists from before main to the process's end, so its heap exists
// even when the module never starts.
class ObrAbsStgAllocator : public AbstractStorage::MemAllocator {
 public:
  ObrAbsStgAllocator();
  ~ObrAbsStgAllocator() override;
  void* allocate(unsigned size, void* user) override;
  void deallocate(void* block, void* user) override;

  mox::memory::HeapAllocator m_heap;
};

// Creates the storage manager over the static allocator and initialises it; logs the result
// (twice when it failed) and returns it.
int32_t abstractStorageInit();
// Terminates the storage manager; logs the result (twice when it failed) and returns it.
int32_t abstractStorageTerm();

// The static allocator (tests read its heap).
ObrAbsStgAllocator& AbsStorageAllocator();

}  // namespace quv::daemon
