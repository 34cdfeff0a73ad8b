/*
 * Gives the JSON library an allocator backed by its own heap, created on the free store and
 * published through an atomic pointer. jsonInit refuses a call once a pointer is recorded. It
 * stores the new allocator even when allocation failed, which records null. It then runs the
 * library's initializer with it and keeps the result on the allocator.
 */
#include "daemon/json_module.h"

#include <atomic>
#include <new>

#include "platform/log.h"

namespace quv::daemon {
namespace {

constexpr unsigned kJsonHeapSize = 1048576;
// Once a non-null allocator is stored, nothing here resets or deletes it.
std::atomic<MyAllocator*> g_json_allocator{nullptr};

}  // namespace

MyAllocator::MyAllocator() : m_heap(nullptr, kJsonHeapSize, "QuvYolCore"), m_result(-1) {}

MyAllocator::~MyAllocator() = default;

void* MyAllocator::allocate(unsigned size, void*) { return m_heap.quv_mox_malloc(size); }

void MyAllocator::deallocate(void* block, void*) { m_heap.quv_mox_free(block); }

MyAllocator* JsonAllocator() { return g_json_allocator.load(); }

int32_t jsonInit() {
  if (g_json_allocator.load() != nullptr) {
    platform::Printf("[QuvYolCore] JsonManager: already initialized.\n");
    return -1;
  }
  auto* allocator = new (std::nothrow) MyAllocator();
  g_json_allocator.store(allocator);
  if (allocator == nullptr) {
    platform::Printf("[QuvYolCore] jsonInit: memory allocation failed.\n");
    return -1;
  }
  quv::Json::InitParameter param;
  param.allocator = allocator;
  param.userData = nullptr;
  // With a file buffer size of 0 the library refuses file parses, as the module test shows.
  param.fileBufferSize = 0;
  allocator->m_result = allocator->m_initializer.initialize(&param);
  // A failed initializer still leaves the allocator recorded, so a later jsonInit returns -1
  // instead of retrying.
  if (allocator->m_result != 0) {
    platform::Printf("[QuvYolCore] JsonManager.Initialize: 0x%x\n",
                     static_cast<unsigned>(allocator->m_result));
    return allocator->m_result;
  }
  return 0;
}

}  // namespace quv::daemon
