// The JSON library over malloc, for programs outside the daemon (fuzz targets, benchmarks) that
// need it set up once and have no heap of the daemon's to give it.
#pragma once

#include <cstdlib>

#include "json/json.h"

namespace quvtest {

class MallocJsonAllocator : public quv::Json::MemAllocator {
 public:
  void* allocate(unsigned size, void*) override { return std::malloc(size == 0 ? 1 : size); }
  void deallocate(void* block, void*) override { std::free(block); }
};

// Sets the library up for the rest of the process on the first call; true when it is ready.
inline bool InitJsonWithMalloc() {
  static MallocJsonAllocator alloc;
  static quv::Json::Initializer init;
  static const bool ready = [] {
    quv::Json::InitParameter p;
    p.allocator = &alloc;
    return init.initialize(&p) == quv::Json::kResultOk;
  }();
  return ready;
}

}  // namespace quvtest
