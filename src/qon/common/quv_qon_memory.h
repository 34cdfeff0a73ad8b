// The online-service libraries' memory: named heaps over a given block, blocks of the process heap
// recorded as "kernel memory", heaps over a block of their own, the library-wide global heap, and
// the allocator record through which allocator-aware objects (qon/common/object.h) take memory.
//
// A heap is the framework's named heap over the block (mox::memory::HeapAllocator: its own mutex,
// so one heap serves several threads; the usable bytes of its live blocks counted, with their
// peak). A block too small for the heap's management area is refused. An exhausted heap answers
// null. Nothing here logs.
//
// The records keep their fields in the device's order; holding pointers, they are wider here.
#pragma once

#include <cstddef>
#include <cstdint>

// The three allocation functions and the user pointer handed to each.
struct QuvQonAllocator {
  void* (*mallocFunc)(uint32_t size, void* user);
  void* (*reallocFunc)(void* block, uint32_t size, void* user);
  void (*freeFunc)(void* block, void* user);
  void* user;
};
static_assert(offsetof(QuvQonAllocator, mallocFunc) == 0 &&
              offsetof(QuvQonAllocator, reallocFunc) == sizeof(void*) &&
              offsetof(QuvQonAllocator, freeFunc) == 2 * sizeof(void*) &&
              offsetof(QuvQonAllocator, user) == 3 * sizeof(void*));

// A heap handle: the platform heap, null when there is none.
using QuvQonHeap = void*;

// A block taken from the process heap.
struct QuvQonKernelMemory {
  uint32_t size;  // as requested
  uint32_t reserved0;
  uint64_t offset;  // always 0
  void* address;    // null when nothing is allocated
  uint32_t reserved1;
};
static_assert(offsetof(QuvQonKernelMemory, offset) == 8 &&
              offsetof(QuvQonKernelMemory, address) == 16 &&
              offsetof(QuvQonKernelMemory, reserved1) == 16 + sizeof(void*));

// A heap over a block of its own.
struct QuvQonMemoryHeap {
  QuvQonKernelMemory memory;
  QuvQonHeap heap;
  uint32_t reserved;
};
static_assert(offsetof(QuvQonMemoryHeap, heap) == sizeof(QuvQonKernelMemory));

struct QuvQonHeapStat {
  uint32_t peak;      // the most bytes in use at once
  uint32_t reserved;  // always 0
  uint32_t inUse;     // bytes in use now
};
static_assert(sizeof(QuvQonHeapStat) == 12);

extern "C" {

// Heaps over a block that stays the caller's. Init: 0; kQuvQonErrorNullRecord for a null handle
// address; kQuvQonErrorHeapRefused for a null block or one too small (the handle is left as it
// was). Destroy: always 0, and the handle is null afterwards.
int32_t quvQonHeapInit(QuvQonHeap* heap, void* base, uint32_t size, const char* name);
int32_t quvQonHeapDestroy(QuvQonHeap* heap);
// Fills the record with heapMalloc, heapRealloc, heapFree and the handle's address.
void quvQonHeapGetAllocator(QuvQonHeap* heap, QuvQonAllocator* allocator);
void* heapMalloc(uint32_t size, void* user);
void* heapRealloc(void* block, uint32_t size, void* user);
void heapFree(void* block, void* user);
// Null for an exhausted heap or no heap; a failed reallocation leaves the block as it was.
void* quvQonHeapMallocImpl(QuvQonHeap* heap, uint32_t size);
void* quvQonHeapReallocImpl(QuvQonHeap* heap, void* block, uint32_t size);
void quvQonHeapFreeImpl(QuvQonHeap* heap, void* block);
// 0, or kQuvQonErrorNullRecord (no heap or no record; the record is then unchanged).
int32_t quvQonHeapGetStat(QuvQonHeap* heap, QuvQonHeapStat* stat);

// A block of the process heap, recorded with its size: 0; kQuvQonErrorNoBlock (the record holds
// a null address); kQuvQonErrorNullRecord. The address also goes through `out` when given. The
// alignment is not read (the process heap's own alignment serves the heaps laid over blocks).
int32_t quvQonAllocateKernelMemoryWithAlignment(uint32_t size, uint32_t alignment, void** out,
                                                QuvQonKernelMemory* record);
int32_t quvQonAllocateKernelMemoryNoAlignment(uint32_t size, uint32_t unused, void** out,
                                              QuvQonKernelMemory* record);
// 0 (the address is null afterwards), or kQuvQonErrorNullRecord.
int32_t quvQonFreeKernelMemory(QuvQonKernelMemory* record);

// A named heap over a block of its own: 0, kQuvQonErrorNullRecord, kQuvQonErrorNoBlock, or the
// refusal of quvQonHeapInit (the block is given back and the whole record cleared).
int32_t quvQonMemoryHeapInit(QuvQonMemoryHeap* record, uint32_t size, const char* name);
// Always 0; the heap and its block are gone (a null record is left alone).
int32_t quvQonMemoryHeapDestroy(QuvQonMemoryHeap* record);
// Fills the record with memoryHeapMalloc, memoryHeapRealloc, memoryHeapFree and the heap record.
void quvQonMemoryHeapGetAllocator(QuvQonMemoryHeap* record, QuvQonAllocator* allocator);
void* memoryHeapMalloc(uint32_t size, void* user);
void* memoryHeapRealloc(void* block, uint32_t size, void* user);
void memoryHeapFree(void* block, void* user);

// The global heap (quvQonArchInit creates it). The allocator record describes it and lives as
// long as the process.
int32_t quvQonGlobalHeapInit(uint32_t size);
void quvQonGlobalHeapTerm();
QuvQonAllocator* quvQonGlobalHeapGetAllocator();
void* quvQonMallocImpl(uint32_t size);
void* quvQonReallocImpl(void* block, uint32_t size);
void quvQonFreeImpl(void* block);

// Tests: the process heap's two calls as the kernel-memory functions make them (null: the C
// library's malloc and free).
void quvQonSetProcessHeapForTest(void* (*allocate)(size_t size), void (*release)(void* block));

}  // extern "C"
