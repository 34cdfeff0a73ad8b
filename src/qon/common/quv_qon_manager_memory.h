// The account manager's memory: one heap of fixed size (memory type 0, the only type) from which
// the account request layer and the account manager take all their memory, directly by memory type
// or through the allocator record that allocator-aware objects are made with. The account manager
// creates it at its start (kQuvQonManagerHeapSize bytes named kQuvQonManagerHeapName) and
// destroys it at its stop; both run while no other thread uses it, without a lock. Allocations
// may come from any thread: the heap serialises them itself.
//
// Refusals are logged with the prefix "[QonMgr\t\t] <function>() ", except a wrong memory type in
// create, destroy, malloc, realloc and the allocator request, which is answered silently.
#pragma once

#include <cstdint>

#include "qon/common/quv_qon_memory.h"

inline constexpr int32_t kQuvQonManagerMemTypeDefault = 0;
inline constexpr uint32_t kQuvQonManagerHeapSize = 180224;  // 176 KiB
inline constexpr const char* kQuvQonManagerHeapName = "QuvQonManagerHul";

// Where the heap lies.
enum QuvQonManagerMemorySource : int32_t {
  kQuvQonManagerMemoryFromKernel = 0,  // over a block taken from the process heap
  kQuvQonManagerMemoryFromPool = 1,    // over a block the caller supplied
  kQuvQonManagerMemoryDestroyed = 2,
};

// The configuration of one memory type; all zero before the first creation. The allocator's
// user pointer is the entry itself.
struct QuvQonManagerMemoryConfig {
  int32_t memType;
  int32_t source;  // QuvQonManagerMemorySource
  int32_t created;
  QuvQonKernelMemory memory;  // the block of a heap from the process heap
  QuvQonHeap heap;
  QuvQonAllocator allocator;
};

extern "C" {

// 0; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT (a memory type other than 0, a null name, a null
// block); QUV_QON_MANAGER_ERROR_ALREADY_CREATED ("Already created.\n"); or the failure of the
// block's allocation or of the heap's creation (logged; a block taken is given back).
int32_t _quvQonManagerCreateMemoryFromKernel(int32_t memType, uint32_t size, const char* name);
int32_t _quvQonManagerCreateMemoryFromPool(int32_t memType, uint32_t size, void* base,
                                           const char* name);
// 0; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT; QUV_QON_MANAGER_ERROR_NOT_INITIALIZED
// ("Not initialized.\n"). Blocks still allocated go with the heap; it can be created again.
int32_t _quvQonManagerDestroyMemory(int32_t memType);

// Null when the heap is exhausted ("malloc failed\n", "realloc failed\n": a failed reallocation
// leaves the block in place), absent ("Not initialized(memType = %d).\n", "Not initialized.\n")
// or the memory type is wrong.
void* _quvQonManagerMallocImpl(int32_t memType, uint32_t size);
void* _quvQonManagerReallocImpl(int32_t memType, void* ptr, uint32_t size);
void _quvQonManagerFreeImpl(int32_t memType, void* ptr);
void* _quvQonManagerDefaultMallocImpl(uint32_t size);
void* _quvQonManagerDefaultReallocImpl(void* ptr, uint32_t size);
void _quvQonManagerDefaultFreeImpl(void* ptr);

// The allocator record of the memory type, valid until the heap is destroyed (the same record
// after every creation); null for a wrong type or no heap.
QuvQonAllocator* _quvQonManagerGetQonMemAllocator(int32_t memType);

// The record's three entries; the memory type is read through the user pointer (null: nothing).
void* _qonUtilMalloc(uint32_t size, void* user);
void* _qonUtilRealloc(void* ptr, uint32_t size, void* user);
void _qonUtilFree(void* ptr, void* user);

}  // extern "C"
