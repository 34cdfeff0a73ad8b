// The allocator of the quv::Json benchmarks: one block large enough for the document, handed out
// front to back and taken back whole between iterations (as a heap given to the library would be
// emptied), so that the figures measure the library rather than a general-purpose malloc.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "json/json.h"

namespace jsonbench {

class Arena : public quv::Json::MemAllocator {
 public:
  explicit Arena(size_t documentSize) : size_(documentSize * 24 + (64u << 20)) {
    base_ = static_cast<char*>(std::malloc(size_));
    quv::Json::InitParameter p;
    p.allocator = this;
    p.fileBufferSize = 64 * 1024;
    if (base_ == nullptr || init_.initialize(&p) != quv::Json::kResultOk) std::abort();
    Mark();
  }
  ~Arena() override {
    init_.terminate();
    std::free(base_);
  }

  void* allocate(unsigned size, void*) override {
    size_t need = (static_cast<size_t>(size) + 15) & ~size_t{15};
    if (used_ + need > size_) {
      std::fprintf(stderr, "arena exhausted\n");
      std::abort();
    }
    void* p = base_ + used_;
    used_ += need;
    return p;
  }
  void deallocate(void*, void*) override {}

  // Everything handed out after the mark comes back at the next Rewind.
  void Mark() { mark_ = used_; }
  void Rewind() { used_ = mark_; }

 private:
  size_t size_;
  char* base_;
  size_t used_ = 0;
  size_t mark_ = 0;
  quv::Json::Initializer init_;
};

}  // namespace jsonbench
