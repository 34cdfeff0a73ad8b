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

// Called when a standard container of the library cannot get memory: it logs and stops the
// process, as running out of memory inside a container cannot be reported as a result.
[[noreturn]] void OutOfMemory(size_t bytes);

// Allocator of every standard container and string of the library.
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

  T* allocate(size_t n) {
    if (n > max_size()) OutOfMemory(static_cast<size_t>(-1));
    void* p = Malloc(static_cast<unsigned>(n * sizeof(T)));
    if (p == nullptr) OutOfMemory(n * sizeof(T));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { Free(p); }
  size_t max_size() const noexcept { return 0xFFFFFFFFu / sizeof(T); }

  template <class U>
  bool operator==(const StlAlloc<U>&) const noexcept {
    return true;
  }
};

}  // namespace quv::Json
