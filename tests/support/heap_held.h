// Blocks of the transfer service's heap held as if by others (other workers, their tables and
// lists) until the object ends, for the tests of what a list or a text sized by its input does
// beside them. Header only, over pyrk/base/obr_heap.h.
#pragma once

#include <vector>

#include "pyrk/base/obr_heap.h"

namespace quvtest {

class HeapHeld {
 public:
  HeapHeld() = default;
  HeapHeld(const HeapHeld&) = delete;
  HeapHeld& operator=(const HeapHeld&) = delete;
  ~HeapHeld() { Release(); }

  // One block of `bytes`: false when the heap cannot serve it.
  bool Take(unsigned bytes) {
    void* p = obr::ObrHeap::malloc(bytes);
    if (p) blocks_.push_back(p);
    return p != nullptr;
  }
  // Blocks, each as large as the heap serves, until at most `left` bytes are free (the heap's
  // free total; its largest free block may be smaller).
  void LeaveOnly(unsigned left) {
    for (unsigned free = obr::ObrHeap::getFreeSize(); free > left;
         free = obr::ObrHeap::getFreeSize()) {
      unsigned want = free - left;
      void* p = nullptr;
      while (want > 0 && !(p = obr::ObrHeap::malloc(want))) want -= want / 8 + 1;
      if (!p) return;
      blocks_.push_back(p);
    }
  }
  void Release() {
    for (void* p : blocks_) obr::ObrHeap::free(p);
    blocks_.clear();
  }

 private:
  std::vector<void*> blocks_;
};

}  // namespace quvtest
