/*
 * Wraps the platform heap allocator behind C-style heap records and allocator records with malloc,
 * realloc and free callbacks. A QuvQonHeap holds a platform allocator laid over a given block. A
 * QuvQonMemoryHeap also owns its block, taken from the process heap through replaceable function
 * pointers. The global heap is one such record shared by the process. Each callback recovers its
 * heap from the allocator's user pointer, and operations on a heap never created answer null or do
 * nothing.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include "mox/heap_allocator.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_arch.h"  // the global heap's size and name
#include "qon/common/quv_qon_memory.h"

namespace {

using mox::memory::HeapAllocator;

// A null record and a record that was never initialized both give null, which the wrappers treat
// as no heap.
HeapAllocator* Platform(const QuvQonHeap* heap) {
  return heap ? static_cast<HeapAllocator*>(*heap) : nullptr;
}

// The process heap as the kernel-memory functions use it (tests may replace it).
void* (*g_processAllocate)(size_t) = std::malloc;
// Tests swap these through quvQonSetProcessHeapForTest to make allocation fail.
void (*g_processRelease)(void*) = std::free;

// One per process. The allocator record never changes, so it is filled from the start.
QuvQonMemoryHeap g_globalHeap = {};
// Can be handed out before quvQonGlobalHeapInit. Until then its callbacks return null, because the
// heap field is still null.
QuvQonAllocator g_globalAllocator = {memoryHeapMalloc, memoryHeapRealloc, memoryHeapFree,
                                     &g_globalHeap};

// Here user points at the whole QuvQonMemoryHeap record, not at its heap field.
QuvQonHeap* HeapOf(void* memoryHeap) {
  return memoryHeap ? &static_cast<QuvQonMemoryHeap*>(memoryHeap)->heap : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Heaps over a given block.

int32_t quvQonHeapInit(QuvQonHeap* heap, void* base, uint32_t size, const char* name) {
  if (heap == nullptr) return kQuvQonErrorNullRecord;
  // Refused before any construction, as happens with the 64-byte heaps in the tests.
  if (base == nullptr || HeapAllocator::IsTooSmall(size)) return kQuvQonErrorHeapRefused;
  HeapAllocator::Option option;
  option.m_quiet = true;  // the libraries log nothing; an exhausted heap is a null answer
  auto* created = new (std::nothrow) HeapAllocator(base, size, name, &option);
  // Construction can also fail inside the allocator. The allocator is then deleted and *heap is
  // left untouched.
  if (created == nullptr || !created->IsValid()) {
    delete created;
    return kQuvQonErrorHeapRefused;
  }
  *heap = created;
  return 0;
}

int32_t quvQonHeapDestroy(QuvQonHeap* heap) {
  if (heap != nullptr) {
    // Deleting null does nothing, so destroying a heap twice, or one never made, has no effect.
    delete Platform(heap);
    *heap = nullptr;
  }
  return 0;
}

void quvQonHeapGetAllocator(QuvQonHeap* heap, QuvQonAllocator* allocator) {
  // The record stores heap itself as user, and the callbacks below cast it back.
  if (allocator == nullptr) return;
  *allocator = {heapMalloc, heapRealloc, heapFree, heap};
}

void* heapMalloc(uint32_t size, void* user) {
  return quvQonHeapMallocImpl(static_cast<QuvQonHeap*>(user), size);
}

void* heapRealloc(void* block, uint32_t size, void* user) {
  return quvQonHeapReallocImpl(static_cast<QuvQonHeap*>(user), block, size);
}

void heapFree(void* block, void* user) {
  quvQonHeapFreeImpl(static_cast<QuvQonHeap*>(user), block);
}

void* quvQonHeapMallocImpl(QuvQonHeap* heap, uint32_t size) {
  HeapAllocator* platform = Platform(heap);
  // Exhaustion also gives null, and the allocator was built quiet, so nothing is logged.
  return platform ? platform->quv_mox_malloc(size) : nullptr;
}

void* quvQonHeapReallocImpl(QuvQonHeap* heap, void* block, uint32_t size) {
  HeapAllocator* platform = Platform(heap);
  return platform ? platform->quv_mox_realloc(block, size) : nullptr;
}

void quvQonHeapFreeImpl(QuvQonHeap* heap, void* block) {
  if (HeapAllocator* platform = Platform(heap)) platform->quv_mox_free(block);
}

int32_t quvQonHeapGetStat(QuvQonHeap* heap, QuvQonHeapStat* stat) {
  HeapAllocator* platform = Platform(heap);
  if (platform == nullptr || stat == nullptr) return kQuvQonErrorNullRecord;
  stat->peak = platform->GetPeakSize();
  // Always 0 here.
  stat->reserved = 0;
  stat->inUse = platform->GetInUseSize();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Kernel memory.

int32_t quvQonAllocateKernelMemoryWithAlignment(uint32_t size, uint32_t /*alignment*/, void** out,
                                                QuvQonKernelMemory* record) {
  // The alignment argument is ignored, so the block has whatever alignment the process heap gives.
  // size and offset are written even when allocation fails.
  if (record == nullptr) return kQuvQonErrorNullRecord;
  record->offset = 0;
  record->size = size;
  record->address = g_processAllocate(size);
  if (record->address == nullptr) return kQuvQonErrorNoBlock;
  if (out != nullptr) *out = record->address;
  return 0;
}

int32_t quvQonAllocateKernelMemoryNoAlignment(uint32_t size, uint32_t /*unused*/, void** out,
                                              QuvQonKernelMemory* record) {
  return quvQonAllocateKernelMemoryWithAlignment(size, 0, out, record);
}

int32_t quvQonFreeKernelMemory(QuvQonKernelMemory* record) {
  if (record == nullptr) return kQuvQonErrorNullRecord;
  // The address is nulled, so a second free releases nothing.
  if (record->address != nullptr) g_processRelease(record->address);
  record->address = nullptr;
  return 0;
}

void quvQonSetProcessHeapForTest(void* (*allocate)(size_t), void (*release)(void*)) {
  // A null argument restores the standard function in its place.
  g_processAllocate = allocate ? allocate : std::malloc;
  g_processRelease = release ? release : std::free;
}

// ---------------------------------------------------------------------------------------------
// Heaps over a block of their own.

int32_t quvQonMemoryHeapInit(QuvQonMemoryHeap* record, uint32_t size, const char* name) {
  if (record == nullptr) return kQuvQonErrorNullRecord;
  int32_t rc = quvQonAllocateKernelMemoryWithAlignment(size, 0, nullptr, &record->memory);
  if (rc != 0) return rc;
  rc = quvQonHeapInit(&record->heap, record->memory.address, size, name);
  // The block is freed and the record zeroed, so a later destroy finds nothing to release.
  if (rc != 0) {
    quvQonFreeKernelMemory(&record->memory);
    std::memset(record, 0, sizeof *record);
  }
  return rc;
}

int32_t quvQonMemoryHeapDestroy(QuvQonMemoryHeap* record) {
  if (record == nullptr) return 0;
  quvQonHeapDestroy(&record->heap);
  quvQonFreeKernelMemory(&record->memory);
  return 0;
}

void quvQonMemoryHeapGetAllocator(QuvQonMemoryHeap* record, QuvQonAllocator* allocator) {
  if (allocator == nullptr) return;
  *allocator = {memoryHeapMalloc, memoryHeapRealloc, memoryHeapFree, record};
}

void* memoryHeapMalloc(uint32_t size, void* user) {
  return quvQonHeapMallocImpl(HeapOf(user), size);
}

void* memoryHeapRealloc(void* block, uint32_t size, void* user) {
  return quvQonHeapReallocImpl(HeapOf(user), block, size);
}

void memoryHeapFree(void* block, void* user) {
  quvQonHeapFreeImpl(HeapOf(user), block);
}

// ---------------------------------------------------------------------------------------------
// The global heap.

int32_t quvQonGlobalHeapInit(uint32_t size) {
  // The size comes from the caller, and the name from quv_qon_arch.h.
  return quvQonMemoryHeapInit(&g_globalHeap, size, kQuvQonGlobalHeapName);
}

void quvQonGlobalHeapTerm() {
  quvQonMemoryHeapDestroy(&g_globalHeap);
}

QuvQonAllocator* quvQonGlobalHeapGetAllocator() {
  return &g_globalAllocator;
}

// Before quvQonGlobalHeapInit this returns null, because the heap field is still null.
void* quvQonMallocImpl(uint32_t size) {
  return quvQonHeapMallocImpl(&g_globalHeap.heap, size);
}

void* quvQonReallocImpl(void* block, uint32_t size) {
  return quvQonHeapReallocImpl(&g_globalHeap.heap, block, size);
}

void quvQonFreeImpl(void* block) {
  quvQonHeapFreeImpl(&g_globalHeap.heap, block);
}
