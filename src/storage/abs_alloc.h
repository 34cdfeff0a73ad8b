// The storage layer's memory: the allocator interface that the layer's owner installs, the
// built-in one on the process heap, the two free functions through which every storage-layer
// block is taken and given back, and the container allocator of the layer's strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace AbstractStorage {

// What the storage layer's owner hands to StorageManager::GetInstance. `user` is the pointer
// given together with the allocator, passed on unchanged.
class MemAllocator {
 public:
  virtual ~MemAllocator() = default;
  // A block, or null when there is no memory.
  virtual void* allocate(unsigned size, void* user) = 0;
  virtual void deallocate(void* p, void* user) = 0;
};

// The allocator of a manager created without one: malloc and free, `user` ignored.
class DefultAllocator : public MemAllocator {
 public:
  ~DefultAllocator() override {}
  void* allocate(unsigned size, void* user) override;
  void deallocate(void* p, void* user) override;
};

// A block from the manager's allocator (the manager is created with the built-in one when none
// exists yet). On failure prints "FATAL:NOMEM AbstractStorage Allocator\n" and returns null.
void* AbsMalloc(unsigned size);
void AbsFree(void* p);

// Prints the out-of-memory line when `print`, then ends the process: a container cannot go on
// without the block it asked for, and only the daemon's own work can fill the layer's heap
// (outside input is bounded before it becomes a string).
[[noreturn]] void AbsOutOfMemory(bool print);

// Containers and strings of the storage layer take their memory from AbsMalloc.
template <typename T>
class StlAlloc {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  StlAlloc() noexcept = default;
  template <typename U>
  StlAlloc(const StlAlloc<U>&) noexcept {}

  T* allocate(size_type n) {
    if (n > max_size()) AbsOutOfMemory(true);
    void* p = AbsMalloc(unsigned(n * sizeof(T)));
    if (p == nullptr) AbsOutOfMemory(false);  // AbsMalloc has printed the line
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_type) noexcept { AbsFree(p); }
  // The allocator takes 32-bit sizes.
  size_type max_size() const noexcept { return std::numeric_limits<uint32_t>::max() / sizeof(T); }

  template <typename U>
  bool operator==(const StlAlloc<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const StlAlloc<U>&) const noexcept {
    return false;
  }
};

// The storage layer's string: paths, names, headers and bodies live in the layer's allocator.
using string = std::basic_string<char, std::char_traits<char>, StlAlloc<char>>;

}  // namespace AbstractStorage
