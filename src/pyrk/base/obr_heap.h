// The transfer service's own heap: one fixed block (4 MiB at the service's start) from which its
// heap objects, containers, strings and byte buffers are allocated, so that the service cannot
// take more of the process heap than that. `ObrHeap` is static: one heap per process, created by
// the service's start before any of its threads exists and destroyed by its stop after the last.
#pragma once

#include <cstddef>

namespace obr {

class ObrHeap {
 public:
  // The service's heap.
  static constexpr unsigned kServiceHeapSize = 4u * 1024 * 1024;
  static constexpr const char* kServiceHeapName = "QuvPyrkHeap";

  // Creates the heap: 0, or kObrErrNoHeap when no usable heap of that size can be had (the
  // allocator object or its block); then there is no heap. Called once per start of the service.
  static int init(unsigned size, const char* name);
  // Destroys the heap (its block goes back to the process heap). Always 0; nothing without one.
  static int term();

  // The heap's total size (the requested size rounded down to 16); 0 without a heap.
  static unsigned getSize();
  // Free bytes as the heap counts them; 0 without a heap.
  static unsigned getFreeSize();

  // Null when the heap is full or absent; the heap prints its warning line then.
  static void* malloc(unsigned size);
  static void* memalign(unsigned alignment, unsigned size);
  // p may be null. On failure null, and p stays valid.
  static void* realloc(void* p, unsigned size);
  static void* calloc(unsigned count, unsigned size);
  static void free(void* p);

  // Whether a heap exists.
  static bool exists();

  // For the callers that cannot go on without memory (containers, heap objects): prints one
  // report line and ends the process. The service never recovers from an exhausted heap.
  [[noreturn]] static void exhausted(size_t size);
};

// Base of the service objects that live on the service heap (HTTP clients and transactions,
// tasks, acts, the task manager, the event broadcaster). No data, no virtual operations.
class ObrHeapObj {
 public:
  // Never null: an exhausted heap ends the process (see ObrHeap::exhausted).
  static void* operator new(size_t size);
  static void operator delete(void* p);
};

}  // namespace obr
