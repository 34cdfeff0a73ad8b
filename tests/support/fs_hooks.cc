/*
 * Linking with --wrap sends unlinkat and mkdirat to the __wrap_ functions here. Each fetches the
 * current hook, runs it with errno kept and a thread-local flag set, and calls the real function.
 * Setters store each hook as a shared_ptr. A hook already fetched therefore stays alive while it
 * runs, even if another thread clears or replaces it meanwhile.
 */
#include "tests/support/fs_hooks.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>

extern "C" int __real_unlinkat(int dirfd, const char* name, int flags);
extern "C" int __wrap_unlinkat(int dirfd, const char* name, int flags);
extern "C" int __real_mkdirat(int dirfd, const char* name, mode_t mode);
extern "C" int __wrap_mkdirat(int dirfd, const char* name, mode_t mode);

namespace quvtest {
namespace {

std::mutex g_mutex;
std::shared_ptr<const UnlinkHook> g_unlink;
std::shared_ptr<const MkdirHook> g_mkdir;
// A hook's own calls pass it by.
thread_local bool t_inHook = false;

template <class Hook>
std::shared_ptr<const Hook> Current(const std::shared_ptr<const Hook>& slot) {
  // A call made from inside a hook on this thread gets no hook, so a hook never re-enters itself.
  if (t_inHook) return nullptr;
  // The lock covers only copying the pointer. The hook runs outside it, so a hook may itself set
  // or clear hooks.
  std::lock_guard<std::mutex> lock(g_mutex);
  return slot;
}

template <class Hook, class... Args>
void Call(const std::shared_ptr<const Hook>& hook, Args... args) {
  if (!hook) return;
  // The hook's own calls cannot change errno. For unlinkat that keeps the caller's errno; for
  // mkdirat it keeps the errno the real call left.
  const int saved = errno;
  t_inHook = true;
  (*hook)(args...);
  t_inHook = false;
  errno = saved;
}

}  // namespace

void SetUnlinkHook(UnlinkHook hook) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // An empty function is stored as nullptr, so Call skips it rather than invoking it.
  g_unlink = hook ? std::make_shared<const UnlinkHook>(std::move(hook)) : nullptr;
}

void SetMkdirHook(MkdirHook hook) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_mkdir = hook ? std::make_shared<const MkdirHook>(std::move(hook)) : nullptr;
}

}  // namespace quvtest

extern "C" int __wrap_unlinkat(int dirfd, const char* name, int flags) {
  quvtest::Call(quvtest::Current(quvtest::g_unlink), dirfd, name, flags);
  // The unlink hook runs before the real removal, so it can hold the removal or change the folder
  // first.
  return __real_unlinkat(dirfd, name, flags);
}

extern "C" int __wrap_mkdirat(int dirfd, const char* name, mode_t mode) {
  const int rc = __real_mkdirat(dirfd, name, mode);
  // The mkdir hook runs only when the folder was actually made.
  if (rc == 0) quvtest::Call(quvtest::Current(quvtest::g_mkdir), dirfd, name);
  return rc;
}
