// The standard-library allocator over the service heap, and the service's containers built on
// it: `obrstring` (the service string: paths, URLs, content ids, title ids), `obrvector`,
// `obrlist`, `obrset` and `obrmap`.
//
// The containers assume that allocation succeeds: a request that the heap cannot serve ends the
// process with a report line (ObrHeap::exhausted). Their sizes are bounded by the heap's whole
// size (max_size), so a request beyond it raises the standard length error before anything is
// allocated.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "pyrk/base/obr_heap.h"

namespace obr {

template <class T>
class obrallocator {
 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  obrallocator() noexcept = default;
  template <class U>
  obrallocator(const obrallocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > max_size()) ObrHeap::exhausted(n * sizeof(T));
    void* p = ObrHeap::malloc(unsigned(n * sizeof(T)));
    if (!p) ObrHeap::exhausted(n * sizeof(T));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { ObrHeap::free(p); }
  // The heap's whole size, not its free space.
  size_t max_size() const noexcept { return ObrHeap::getSize() / sizeof(T); }

  template <class U>
  bool operator==(const obrallocator<U>&) const noexcept {
    return true;
  }
};

using obrstring = std::basic_string<char, std::char_traits<char>, obrallocator<char>>;
template <class T>
using obrvector = std::vector<T, obrallocator<T>>;
template <class T>
using obrlist = std::list<T, obrallocator<T>>;
template <class T, class Compare = std::less<T>>
using obrset = std::set<T, Compare, obrallocator<T>>;
template <class K, class V, class Compare = std::less<K>>
using obrmap = std::map<K, V, Compare, obrallocator<std::pair<const K, V>>>;

}  // namespace obr
