/*
 * Supplies the storage layer with a static allocator whose two methods forward to a 1 MiB named
 * heap, and gives the module its init and term entry points. Init passes that allocator to the
 * storage manager's instance getter and initialises the manager it returns. Term fetches the same
 * instance without an allocator and terminates it. Both turn a missing manager into -1 and print
 * their result through one helper.
 */
#include "daemon/abstract_storage_module.h"

#include "platform/log.h"
#include "storage/storage_manager.h"

namespace quv::daemon {
namespace {

constexpr unsigned kAbsStorageHeapSize = 1048576;

ObrAbsStgAllocator g_absStorageAllocator;

void LogResult(const char* format, int32_t result) {
  platform::Printf(format, static_cast<unsigned>(result));
  // A nonzero result prints the same line a second time, so every failure appears twice in the
  // log; -1 prints as 0xffffffff.
  if (result != 0) platform::Printf(format, static_cast<unsigned>(result));
}

}  // namespace

ObrAbsStgAllocator::ObrAbsStgAllocator()
    : m_heap(nullptr, kAbsStorageHeapSize, "QuvYolCoreAbsStorage") {}

ObrAbsStgAllocator::~ObrAbsStgAllocator() = default;

void* ObrAbsStgAllocator::allocate(unsigned size, void*) {
  return m_heap.quv_mox_malloc(size);
}

void ObrAbsStgAllocator::deallocate(void* block, void*) {
  m_heap.quv_mox_free(block);
}

ObrAbsStgAllocator& AbsStorageAllocator() {
  return g_absStorageAllocator;
}

int32_t abstractStorageInit() {
  AbstractStorage::StorageManager* manager =
      AbstractStorage::StorageManager::GetInstance(g_absStorageAllocator, nullptr);
  // Only a heap that could not be laid over its block leaves the layer without a manager.
  int32_t result = manager != nullptr ? manager->Initialize() : -1;
  LogResult("[QuvYolCore] AbstractStorage Initialize: 0x%x\n", result);
  return result;
}

int32_t abstractStorageTerm() {
  AbstractStorage::StorageManager* manager = AbstractStorage::StorageManager::GetInstance();
  int32_t result = manager != nullptr ? manager->Terminate() : -1;
  LogResult("[QuvYolCore] AbstractStorage Terminate: 0x%x\n", result);
  return result;
}

}  // namespace quv::daemon
