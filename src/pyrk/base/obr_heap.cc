#include "pyrk/base/obr_heap.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "mox/heap_allocator.h"
#include "platform/log.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

// Written by init and term only, which run while no other thread of the service exists; atomic
// so that a late reader on another thread never sees a torn pointer.
std::atomic<mox::memory::HeapAllocator*> s_heap{nullptr};

mox::memory::HeapAllocator* Heap() {
  return s_heap.load(std::memory_order_acquire);
}

}  // namespace

int ObrHeap::init(unsigned size, const char* name) {
  auto* heap = new (std::nothrow) mox::memory::HeapAllocator(nullptr, size, name, nullptr);
  if (!heap) return kObrErrNoHeap;
  // Without its block the allocator has already printed its warning; a heap that can serve
  // nothing is reported rather than handed to the service.
  if (!heap->IsValid()) {
    delete heap;
    return kObrErrNoHeap;
  }
  s_heap.store(heap, std::memory_order_release);
  return 0;
}

int ObrHeap::term() {
  mox::memory::HeapAllocator* heap = s_heap.exchange(nullptr, std::memory_order_acq_rel);
  delete heap;
  return 0;
}

bool ObrHeap::exists() {
  return Heap() != nullptr;
}

unsigned ObrHeap::getSize() {
  mox::memory::HeapAllocator* heap = Heap();
  if (!heap) return 0;
  unsigned size = 0;
  heap->GetRange(nullptr, &size);
  return size;
}

unsigned ObrHeap::getFreeSize() {
  mox::memory::HeapAllocator* heap = Heap();
  return heap ? heap->GetFreeSize() : 0;
}

void* ObrHeap::malloc(unsigned size) {
  mox::memory::HeapAllocator* heap = Heap();
  return heap ? heap->quv_mox_malloc(size) : nullptr;
}

void* ObrHeap::memalign(unsigned alignment, unsigned size) {
  mox::memory::HeapAllocator* heap = Heap();
  return heap ? heap->quv_mox_memalign(alignment, size) : nullptr;
}

void* ObrHeap::realloc(void* p, unsigned size) {
  mox::memory::HeapAllocator* heap = Heap();
  return heap ? heap->quv_mox_realloc(p, size) : nullptr;
}

void* ObrHeap::calloc(unsigned count, unsigned size) {
  mox::memory::HeapAllocator* heap = Heap();
  return heap ? heap->quv_mox_calloc(count, size) : nullptr;
}

void ObrHeap::free(void* p) {
  mox::memory::HeapAllocator* heap = Heap();
  if (heap && p) heap->quv_mox_free(p);
}

void ObrHeap::exhausted(size_t size) {
  platform::Printf("[PYRK] service heap exhausted: %zu bytes requested, %u free\n", size,
                   getFreeSize());
  platform::FlushOutput();
  std::abort();
}

void* ObrHeapObj::operator new(size_t size) {
  void* p = size <= 0xFFFFFFFFu ? ObrHeap::malloc(unsigned(size)) : nullptr;
  if (!p) ObrHeap::exhausted(size);
  return p;
}

void ObrHeapObj::operator delete(void* p) {
  ObrHeap::free(p);
}

}  // namespace obr
