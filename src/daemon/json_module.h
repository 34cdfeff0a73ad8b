// The "JSON" entry of the module table: the JSON library over a 1 MiB heap of its own.
#pragma once

#include <cstdint>

#include "json/allocator.h"
#include "mox/heap_allocator.h"

namespace quv::daemon {

// The JSON library's allocator: a heap of 1 MiB named "QuvYolCore" (it takes its own block),
// the library's initializer and the result of initialising it (-1 until then).
class MyAllocator : public quv::Json::MemAllocator {
 public:
  MyAllocator();
  ~MyAllocator() override;
  void* allocate(unsigned size, void* userData) override;
  void deallocate(void* block, void* userData) override;

  mox::memory::HeapAllocator m_heap;
  quv::Json::Initializer m_initializer;
  int32_t m_result;
};

// Creates the one allocator, records it and initialises the JSON library with it. The library
// is never finalised: the allocator lives for the rest of the process.
int32_t jsonInit();

// The recorded allocator (null before jsonInit).
MyAllocator* JsonAllocator();

}  // namespace quv::daemon
