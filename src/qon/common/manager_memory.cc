/*
 * Keeps one process-wide heap for the account manager and routes allocation calls to it. The heap
 * is laid either over a block taken from the process heap or over a block the caller supplies.
 * Every entry point first checks the memory type, accepting only the default, and then checks the
 * created flag in the shared g_config, logging under its own name. A heap must be created before
 * any allocation and destroyed after the last free, and a second creation is refused until the
 * first is destroyed. The allocator record handed out points back at g_config, so its callbacks go
 * back through the checked entry points.
 */
#include <cstring>

#include "qon/common/qon_log.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"

namespace {

constexpr const char* kTag = "QonMgr\t";

// __func__ expands inside the calling function, so each line names the public entry point, as in
// "_quvQonManagerMallocImpl() malloc failed".
#define QON_MGR_LOG(...) quv::qon::ModuleLog(kTag, __func__, __VA_ARGS__)

// One entry: memory type 0.
QuvQonManagerMemoryConfig g_config = {};

// After Reset the source is one of these two. Destruction stores the destroyed marker, which fails
// this check.
bool IsUsable(int32_t source) {
  return source == kQuvQonManagerMemoryFromKernel || source == kQuvQonManagerMemoryFromPool;
}

// The part of both creations that lays the heap over the block.
int32_t LayHeap(const char* function, uint32_t size, const char* name) {
  // The caller's function name is passed in so the failure line names the public creation
  // function. created is set only after the allocator record is filled, so a failed init leaves
  // the config unusable.
  int32_t rc = quvQonHeapInit(&g_config.heap, g_config.memory.address, size, name);
  if (rc != 0) {
    quv::qon::ModuleLog(kTag, function, "quvQonHeapInit failed. ret = 0x%08x\n", unsigned(rc));
    return rc;
  }
  // user is the config itself, so the _qonUtil callbacks read memType from it and re-enter the
  // checked entry points.
  g_config.allocator = {_qonUtilMalloc, _qonUtilRealloc, _qonUtilFree, &g_config};
  g_config.created = 1;
  return 0;
}

void Reset(int32_t memType, int32_t source) {
  // Clears the heap, the block and the created flag together, so a creation that fails later
  // leaves created at 0.
  g_config = {};
  g_config.memType = memType;
  g_config.source = source;
}

}  // namespace

int32_t _quvQonManagerCreateMemoryFromKernel(int32_t memType, uint32_t size, const char* name) {
  if (memType != kQuvQonManagerMemTypeDefault || name == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (g_config.created) {
    QON_MGR_LOG("Already created.\n");
    return QUV_QON_MANAGER_ERROR_ALREADY_CREATED;
  }
  // Reset runs only after the already-created check, so a refused second call cannot wipe the
  // working heap.
  Reset(memType, kQuvQonManagerMemoryFromKernel);
  int32_t rc = quvQonAllocateKernelMemoryWithAlignment(size, 0, nullptr, &g_config.memory);
  if (rc != 0) {
    QON_MGR_LOG("quvQonAllocateKernelMemory() failed. ret = 0x%x\n", unsigned(rc));
    return rc;
  }
  rc = LayHeap(__func__, size, name);
  // A heap that failed to form gives its block back, and quvQonFreeKernelMemory also nulls the
  // address.
  if (rc != 0) quvQonFreeKernelMemory(&g_config.memory);
  return rc;
}

int32_t _quvQonManagerCreateMemoryFromPool(int32_t memType, uint32_t size, void* base,
                                           const char* name) {
  if (memType != kQuvQonManagerMemTypeDefault || base == nullptr || name == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (g_config.created) {
    QON_MGR_LOG("Already created.\n");
    return QUV_QON_MANAGER_ERROR_ALREADY_CREATED;
  }
  Reset(memType, kQuvQonManagerMemoryFromPool);
  g_config.memory.address = base;  // the caller's: never given back here
  int32_t rc = LayHeap(__func__, size, name);
  // created is still 0 here, so nulling the address is all it takes to undo the attempt.
  if (rc != 0) g_config.memory.address = nullptr;
  return rc;
}

int32_t _quvQonManagerDestroyMemory(int32_t memType) {
  if (memType != kQuvQonManagerMemTypeDefault) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (!g_config.created) {
    QON_MGR_LOG("Not initialized.\n");
    return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  }
  if (!IsUsable(g_config.source)) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // The heap lives over the block, so it is torn down first. A pool block is left to its caller.
  quvQonHeapDestroy(&g_config.heap);
  if (g_config.source == kQuvQonManagerMemoryFromKernel) quvQonFreeKernelMemory(&g_config.memory);
  // memType and created are both 0 afterwards, so every entry point reports Not initialized until
  // the next creation.
  Reset(0, kQuvQonManagerMemoryDestroyed);
  return 0;
}

void* _quvQonManagerMallocImpl(int32_t memType, uint32_t size) {
  if (memType != kQuvQonManagerMemTypeDefault) return nullptr;
  if (!g_config.created) {
    QON_MGR_LOG("Not initialized(memType = %d).\n", memType);
    return nullptr;
  }
  if (!IsUsable(g_config.source)) {
    QON_MGR_LOG("memtype error(%d)\n", memType);
    return nullptr;
  }
  void* block = quvQonHeapMallocImpl(&g_config.heap, size);
  // The five-thread test expects exactly one such line from each thread that runs the heap dry.
  if (block == nullptr) QON_MGR_LOG("malloc failed\n");
  return block;
}

void* _quvQonManagerReallocImpl(int32_t memType, void* ptr, uint32_t size) {
  if (memType != kQuvQonManagerMemTypeDefault) return nullptr;
  if (!g_config.created) {
    QON_MGR_LOG("Not initialized.\n");
    return nullptr;
  }
  if (!IsUsable(g_config.source)) {
    QON_MGR_LOG("memtype error(%d)\n", memType);
    return nullptr;
  }
  // On failure the original block stays allocated and unchanged, as the heap test checks.
  void* block = quvQonHeapReallocImpl(&g_config.heap, ptr, size);
  if (block == nullptr) QON_MGR_LOG("realloc failed\n");
  return block;
}

void _quvQonManagerFreeImpl(int32_t memType, void* ptr) {
  // Unlike malloc and realloc, a wrong type here is logged.
  if (memType != kQuvQonManagerMemTypeDefault) {
    QON_MGR_LOG("Invalid memtype.\n");
    return;
  }
  if (!g_config.created) {
    QON_MGR_LOG("Not initialized.\n");
    return;
  }
  if (!IsUsable(g_config.source)) {
    QON_MGR_LOG("memtype error(%d)\n", memType);
    return;
  }
  quvQonHeapFreeImpl(&g_config.heap, ptr);
}

void* _quvQonManagerDefaultMallocImpl(uint32_t size) {
  return _quvQonManagerMallocImpl(kQuvQonManagerMemTypeDefault, size);
}

void* _quvQonManagerDefaultReallocImpl(void* ptr, uint32_t size) {
  return _quvQonManagerReallocImpl(kQuvQonManagerMemTypeDefault, ptr, size);
}

void _quvQonManagerDefaultFreeImpl(void* ptr) {
  _quvQonManagerFreeImpl(kQuvQonManagerMemTypeDefault, ptr);
}

QuvQonAllocator* _quvQonManagerGetQonMemAllocator(int32_t memType) {
  if (memType != kQuvQonManagerMemTypeDefault) return nullptr;
  if (!g_config.created) {
    QON_MGR_LOG("Not initialized.\n");
    return nullptr;
  }
  // The record lives in the static config, so the address is the same across destruction and
  // re-creation.
  return &g_config.allocator;
}

void* _qonUtilMalloc(uint32_t size, void* user) {
  // A null user answers null without logging.
  if (user == nullptr) return nullptr;
  return _quvQonManagerMallocImpl(static_cast<QuvQonManagerMemoryConfig*>(user)->memType, size);
}

void* _qonUtilRealloc(void* ptr, uint32_t size, void* user) {
  if (user == nullptr) return nullptr;
  return _quvQonManagerReallocImpl(static_cast<QuvQonManagerMemoryConfig*>(user)->memType, ptr,
                                   size);
}

void _qonUtilFree(void* ptr, void* user) {
  if (user == nullptr) return;
  _quvQonManagerFreeImpl(static_cast<QuvQonManagerMemoryConfig*>(user)->memType, ptr);
}
