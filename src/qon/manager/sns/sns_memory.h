// The social-network service's memory: one heap of its own (memory type 0, the only type), made at
// the service's start over a block of the process heap and destroyed at its end, both while no
// other thread uses it. Allocations may come from any thread: the heap serialises them. Objects of
// the service (locks, permission map entries) are made through the slot's allocator record.
//
// Refusals are logged with the prefix "[QonSns\tE] <function>() ".
#pragma once

#include <cstdint>

#include "qon/common/quv_qon_memory.h"

inline constexpr int32_t kQuvQonSnsMemTypeDefault = 0;
inline constexpr uint32_t kQuvQonSnsHeapSize = 0x10000;
inline constexpr const char* kQuvQonSnsHeapName = "QuvQonSnsHul";

enum QuvQonSnsMemorySource : int32_t {
  kQuvQonSnsMemoryFromKernel = 0,
  kQuvQonSnsMemoryFromPool = 1,
  kQuvQonSnsMemoryDestroyed = 2,
};

// The slot of memory type 0; the allocator's user pointer is the slot itself.
struct QuvQonSnsMemorySlot {
  int32_t memType;
  int32_t source;  // QuvQonSnsMemorySource
  int32_t created;
  QuvQonKernelMemory memory;
  QuvQonHeap heap;
  QuvQonAllocator allocator;
};

extern "C" {

int32_t _quvQonSnsCreateMemoryFromKernel(int32_t memType, uint32_t size, const char* name);
int32_t _quvQonSnsCreateMemoryFromPool(int32_t memType, uint32_t size, void* block,
                                       const char* name);
int32_t _quvQonSnsDestroyMemory(int32_t memType);
void* _quvQonSnsMallocImpl(int32_t memType, uint32_t size);
void* _quvQonSnsReallocImpl(int32_t memType, void* block, uint32_t size);
void _quvQonSnsFreeImpl(int32_t memType, void* block);
void* _quvQonSnsDefaultMallocImpl(uint32_t size);
void* _quvQonSnsDefaultReallocImpl(void* block, uint32_t size);
void _quvQonSnsDefaultFreeImpl(void* block);
// Null when the heap does not exist or the type is wrong.
QuvQonAllocator* _quvQonSnsGetQonMemAllocator(int32_t memType);

}  // extern "C"

namespace quv::qon::sns {

// The slot, and the number of allocations not yet freed (kept apart from the slot, since
// threads count it at once), for tests and statistics.
const QuvQonSnsMemorySlot& MemorySlot();
int32_t LiveAllocations();
// Tests: the n-th allocation from now (1: the next) is refused as an exhausted heap refuses it,
// also across the heap's destruction and creation; 0 refuses none.
void RefuseAllocationForTest(int32_t nth);

}  // namespace quv::qon::sns
