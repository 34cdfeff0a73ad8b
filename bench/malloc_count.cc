/*
 * Replaces malloc with one that counts each call and forwards it to glibc's __libc_malloc. Under
 * AddressSanitizer or ThreadSanitizer no replacement is built, so the count stays zero and
 * CountsMallocs reports false.
 */
#include "bench/malloc_count.h"

#include <atomic>
#include <cstddef>

namespace {
std::atomic<long> g_mallocs{0};
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void* __libc_malloc(size_t);
extern "C" void* malloc(size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
namespace quvbench {
bool CountsMallocs() {
  return true;
}
}  // namespace quvbench
#else
namespace quvbench {
bool CountsMallocs() {
  return false;
}
}  // namespace quvbench
#endif

namespace quvbench {
long Mallocs() {
  return g_mallocs.load(std::memory_order_relaxed);
}
}  // namespace quvbench
