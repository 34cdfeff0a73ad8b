/*
 * Keeps one process-wide memory slot: a heap laid either over kernel memory the slot allocates or
 * over a block the caller passes in, plus an allocator record whose user pointer is the slot
 * itself. Both create calls reset the slot, get the memory, then call LayHeap, and only LayHeap's
 * success sets created. Destroy tears the heap down, frees the memory only when it came from the
 * kernel, and marks the slot destroyed. Malloc, realloc and free work only while the slot is
 * usable, and keep an atomic count of live blocks for tests; a test hook can refuse the nth
 * malloc.
 */
#include "qon/manager/sns/sns_memory.h"

#include <atomic>

#include "qon/common/qon_log.h"
#include "qon/common/qon_result.h"

// Logs under the module tag, with the calling function's name, which is how every line starts
// "[QonSns\tE] _quvQonSns...()" in the tests.
#define SNS_MEM_LOG(...) quv::qon::ModuleErrorLog("QonSns", __func__, __VA_ARGS__)

namespace quv::qon::sns {
namespace {

constexpr const char* kTag = "QonSns";

// The only slot; created stays 0 until a heap has been laid over its memory, so every other call
// can test it.
QuvQonSnsMemorySlot g_slot = {};
// Allocations not yet freed: a statistic, counted from any thread.
std::atomic<int32_t> g_liveCount{0};
// Allocations until the one refused (tests); 0 for none.
std::atomic<int32_t> g_refuseIn{0};

// Counts the hook down by one per malloc while it is positive; the CAS loop reloads left when
// another thread got there first. Example: nth 2 means the first call sees 2, stores 1 and passes;
// the second sees 1, stores 0 and is refused; later calls see 0 and pass.
bool RefuseThisOne() {
  int32_t left = g_refuseIn.load();
  while (left > 0 && !g_refuseIn.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1;
}

// After destroy, created is 0 and source is the destroyed mark, so both checks are needed for a
// slot to count as live.
bool Usable() {
  return g_slot.created != 0 &&
         (g_slot.source == kQuvQonSnsMemoryFromKernel || g_slot.source == kQuvQonSnsMemoryFromPool);
}

// Zeroes the whole slot, created and allocator record included, and the live count, before the
// memory type and source are set.
void Reset(int32_t memType, int32_t source) {
  g_slot = {};
  g_liveCount = 0;
  g_slot.memType = memType;
  g_slot.source = source;
}

// The part of both creations that lays the heap over the block in the slot.
int32_t LayHeap(const char* function, uint32_t size, const char* name);

}  // namespace

// The allocator record's three entries: the memory type is read through the user pointer.
void* _qonUtilMalloc(uint32_t size, void* user) {
  // A null user pointer gives null without touching the heap; otherwise the memory type stored in
  // the slot picks the path.
  if (user == nullptr) return nullptr;
  return _quvQonSnsMallocImpl(static_cast<QuvQonSnsMemorySlot*>(user)->memType, size);
}

// Same rule as the malloc entry: a null user pointer is refused before the slot is read.
void* _qonUtilRealloc(void* block, uint32_t size, void* user) {
  if (user == nullptr) return nullptr;
  return _quvQonSnsReallocImpl(static_cast<QuvQonSnsMemorySlot*>(user)->memType, block, size);
}

void _qonUtilFree(void* block, void* user) {
  if (user == nullptr) return;
  _quvQonSnsFreeImpl(static_cast<QuvQonSnsMemorySlot*>(user)->memType, block);
}

namespace {

// The function name is passed in so the log line names the create call that failed. The allocator
// record and created are set only after the heap is up, so a failed set-up leaves created 0.
int32_t LayHeap(const char* function, uint32_t size, const char* name) {
  int32_t rc = quvQonHeapInit(&g_slot.heap, g_slot.memory.address, size, name);
  if (rc != 0) {
    ModuleErrorLog(kTag, function, "quvQonHeapInit failed. ret = 0x%08x\n", unsigned(rc));
    return rc;
  }
  g_slot.allocator = {_qonUtilMalloc, _qonUtilRealloc, _qonUtilFree, &g_slot};
  g_slot.created = 1;
  return 0;
}

}  // namespace

const QuvQonSnsMemorySlot& MemorySlot() {
  return g_slot;
}

int32_t LiveAllocations() {
  return g_liveCount.load();
}

// A negative count is stored as 0, which turns the hook off.
void RefuseAllocationForTest(int32_t nth) {
  g_refuseIn = nth > 0 ? nth : 0;
}

}  // namespace quv::qon::sns

using quv::qon::sns::g_slot;

// Arguments are checked before the created flag, so a wrong type or null name returns without any
// log line. Reset runs before the allocation, so the source is recorded even when the kernel
// refuses; if the heap cannot be laid, the kernel memory just taken is freed again.
int32_t _quvQonSnsCreateMemoryFromKernel(int32_t memType, uint32_t size, const char* name) {
  if (memType != kQuvQonSnsMemTypeDefault || name == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (g_slot.created) {
    SNS_MEM_LOG("Already created.\n");
    return QUV_QON_MANAGER_ERROR_ALREADY_CREATED;
  }
  quv::qon::sns::Reset(memType, kQuvQonSnsMemoryFromKernel);
  int32_t rc = quvQonAllocateKernelMemoryWithAlignment(size, 0, nullptr, &g_slot.memory);
  if (rc != 0) {
    SNS_MEM_LOG("quvQonAllocateKernelMemory() failed. ret = 0x%x\n", unsigned(rc));
    return rc;
  }
  rc = quv::qon::sns::LayHeap(__func__, size, name);
  if (rc != 0) quvQonFreeKernelMemory(&g_slot.memory);
  return rc;
}

int32_t _quvQonSnsCreateMemoryFromPool(int32_t memType, uint32_t size, void* block,
                                       const char* name) {
  if (memType != kQuvQonSnsMemTypeDefault || block == nullptr || name == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (g_slot.created) {
    SNS_MEM_LOG("Already created.\n");
    return QUV_QON_MANAGER_ERROR_ALREADY_CREATED;
  }
  quv::qon::sns::Reset(memType, kQuvQonSnsMemoryFromPool);
  // Destroy frees memory only for the kernel source, so this block stays the caller's.
  g_slot.memory.address = block;  // the caller's: never given back here
  int32_t rc = quv::qon::sns::LayHeap(__func__, size, name);
  // On a failed heap set-up the caller's address is not kept in the slot.
  if (rc != 0) g_slot.memory.address = nullptr;
  return rc;
}

int32_t _quvQonSnsDestroyMemory(int32_t memType) {
  if (memType != kQuvQonSnsMemTypeDefault) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (!quv::qon::sns::Usable()) {
    SNS_MEM_LOG("Not initialized.\n");
    return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  }
  // The heap goes before the memory under it. Reset then clears the live count, so blocks not
  // freed by then are no longer counted.
  quvQonHeapDestroy(&g_slot.heap);
  if (g_slot.source == kQuvQonSnsMemoryFromKernel) quvQonFreeKernelMemory(&g_slot.memory);
  quv::qon::sns::Reset(0, kQuvQonSnsMemoryDestroyed);
  return 0;
}

void* _quvQonSnsMallocImpl(int32_t memType, uint32_t size) {
  if (memType != kQuvQonSnsMemTypeDefault) return nullptr;
  if (!quv::qon::sns::Usable()) {
    SNS_MEM_LOG("Not initialized(memType = %d).\n", memType);
    return nullptr;
  }
  // A refusal by the test hook takes the same path and log line as a heap refusal, so callers
  // cannot tell them apart.
  void* block = quv::qon::sns::RefuseThisOne() ? nullptr : quvQonHeapMallocImpl(&g_slot.heap, size);
  if (block == nullptr) {
    SNS_MEM_LOG("malloc failed\n");
    return nullptr;
  }
  // Only blocks actually handed out are counted.
  ++quv::qon::sns::g_liveCount;
  return block;
}

void* _quvQonSnsReallocImpl(int32_t memType, void* block, uint32_t size) {
  if (memType != kQuvQonSnsMemTypeDefault) return nullptr;
  if (!quv::qon::sns::Usable()) {
    SNS_MEM_LOG("Not initialized.\n");
    return nullptr;
  }
  void* moved = quvQonHeapReallocImpl(&g_slot.heap, block, size);
  if (moved == nullptr) {
    SNS_MEM_LOG("realloc failed\n");
    return nullptr;
  }
  // Only a null block counts as a new allocation; moving an existing one leaves the count
  // unchanged, so a realloc from 100 to 300 bytes keeps a count of 2 at 2.
  if (block == nullptr) ++quv::qon::sns::g_liveCount;
  return moved;
}

// Unlike malloc, a wrong type is logged here. The slot is checked before the null block, so
// freeing null with no slot still logs "Not initialized".
void _quvQonSnsFreeImpl(int32_t memType, void* block) {
  if (memType != kQuvQonSnsMemTypeDefault) {
    SNS_MEM_LOG("Invalid memtype.\n");
    return;
  }
  if (!quv::qon::sns::Usable()) {
    SNS_MEM_LOG("Not initialized.\n");
    return;
  }
  if (block == nullptr) return;
  quvQonHeapFreeImpl(&g_slot.heap, block);
  --quv::qon::sns::g_liveCount;
}

void* _quvQonSnsDefaultMallocImpl(uint32_t size) {
  return _quvQonSnsMallocImpl(kQuvQonSnsMemTypeDefault, size);
}

void* _quvQonSnsDefaultReallocImpl(void* block, uint32_t size) {
  return _quvQonSnsReallocImpl(kQuvQonSnsMemTypeDefault, block, size);
}

void _quvQonSnsDefaultFreeImpl(void* block) {
  _quvQonSnsFreeImpl(kQuvQonSnsMemTypeDefault, block);
}

// The record lives inside g_slot; once the slot is destroyed its entries have been cleared by
// Reset.
QuvQonAllocator* _quvQonSnsGetQonMemAllocator(int32_t memType) {
  if (memType != kQuvQonSnsMemTypeDefault) return nullptr;
  if (!quv::qon::sns::Usable()) {
    SNS_MEM_LOG("Not initialized.\n");
    return nullptr;
  }
  return &g_slot.allocator;
}
