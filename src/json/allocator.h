// Set-up of the JSON library: the allocator that every value, string, list and map of the library
// takes its memory from. The daemon installs one allocator over its JSON heap at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quv::Json {

class MemAllocator {
 public:
  virtual ~MemAllocator();
  // Returns a block of at least `size` bytes (aligned for any scalar), or null.
  virtual void* allocate(unsigned size, void* userData) = 0;
  virtual void deallocate(void* block, void* userData) = 0;
};

struct InitParameter {
  InitParameter() : allocator(nullptr), userData(nullptr), fileBufferSize(0) {}
  MemAllocator* allocator;
  void* userData;           // handed unchanged to every allocate and deallocate
  unsigned fileBufferSize;  // read buffer of a parse from a file
};

// Initialises the library; at most one handle at a time holds it.
class Initializer {
 public:
  Initializer() : m_initialized(false) {}
  ~Initializer();
  Initializer(const Initializer&) = delete;
  Initializer& operator=(const Initializer&) = delete;

  // 0, or kResultAlreadyInitialized. When the allocator cannot supply the set-up blocks the
  // library stays uninitialised and kResultNotInitialized is returned.
  int initialize(const InitParameter* param);
  // 0, or kResultNotInitialized when this handle does not hold the library. Values that still
  // exist must not be destroyed afterwards.
  int terminate();

 private:
  bool m_initialized;
};

// The installed allocator; null when the library is not initialised.
void* Malloc(unsigned size);
// The library must be initialised.
void Free(void* block);

// The installed set-up record, or null (the parser reads fileBufferSize from it).
const InitParameter* InstalledParameter();

// Allocator of the library's containers (String, Array, Object): allocate() gives null when the
// heap is full or the size does not fit 32 bits, and the containers report that to their callers.
// It does not suit the standard containers, which cannot take a null block.
template <class T>
struct StlAlloc {
  using value_type = T;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  StlAlloc() noexcept = default;
  template <class U>
  StlAlloc(const StlAlloc<U>&) noexcept {}

  T* allocate(size_t n) noexcept {
    if (n > max_size()) return nullptr;
    return static_cast<T*>(Malloc(static_cast<unsigned>(n * sizeof(T))));
  }
  void deallocate(T* p, size_t) noexcept { Free(p); }
  size_t max_size() const noexcept { return 0xFFFFFFFFu / sizeof(T); }

  template <class U>
  bool operator==(const StlAlloc<U>&) const noexcept {
    return true;
  }
};

}  // namespace quv::Json
