/*
 * Under the linker's --wrap option every unlinkat reaches __wrap_unlinkat. It copies the current
 * hook under the mutex, runs it outside the lock on the calling thread, then calls the real
 * unlinkat. Holding a shared_ptr copy keeps a hook alive while it runs, even if SetUnlinkHook
 * replaces it meanwhile.
 */
#include "tests/support/unlink_hook.h"

#include <memory>
#include <mutex>

extern "C" int __real_unlinkat(int dirfd, const char* name, int flags);
extern "C" int __wrap_unlinkat(int dirfd, const char* name, int flags);

namespace quvtest {
namespace {

std::mutex g_mutex;
std::shared_ptr<const UnlinkHook> g_hook;
// The hook's own removals pass it by.
thread_local bool t_inHook = false;

}  // namespace

void SetUnlinkHook(UnlinkHook hook) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hook = hook ? std::make_shared<const UnlinkHook>(std::move(hook)) : nullptr;
}

}  // namespace quvtest

extern "C" int __wrap_unlinkat(int dirfd, const char* name, int flags) {
  using namespace quvtest;
  std::shared_ptr<const UnlinkHook> hook;
  if (!t_inHook) {
    std::lock_guard<std::mutex> lock(g_mutex);
    hook = g_hook;
  }
  if (hook) {
    t_inHook = true;
    (*hook)(dirfd, name, flags);
    t_inHook = false;
  }
  return __real_unlinkat(dirfd, name, flags);
}
