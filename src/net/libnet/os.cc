// The library's OS layer: sync objects, threads, sleep, system time, its random generator and
// unique names.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/hash/quv_sfmt.h"
#include "net/libnet/libnet_internal.h"
#include "platform/clock.h"
#include "platform/errno.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace {

// The thread library's result for a Linux error number.
int ThreadCode(int linux_errno) {
  // The result is negative as an int32_t, so callers treat it as a failure, and libnet_make_errno
  // turns it into errno 205 because it is not a 0x804101xx code.
  return int32_t(0x80020000u + unsigned(platform::FromLinuxErrno(linux_errno)));
}
// Compared with ThreadCode's result in libnet_sync_wait to tell a time-out from other wait
// failures.
constexpr int kThreadTimedOut = int32_t(0x8002003C);

// --- Thread ids --------------------------------------------------------------------------------

// Ids are handed out in sequence, never 0 or -1; a thread started by the library takes the id
// that its creator was given.
std::atomic<uint32_t> g_next_thread_id{1};
// 0 means that no id has been given to this thread yet.
thread_local uint32_t t_thread_id = 0;

// Skips 0 and 0xFFFFFFFF when the counter wraps, because 0 would read as "unassigned" in
// t_thread_id.
uint32_t NewThreadId() {
  for (;;) {
    uint32_t id = g_next_thread_id.fetch_add(1);
    if (id != 0 && id != 0xFFFFFFFFu) return id;
  }
}

// Maps a library thread id to its pthread for joining; used is cleared only by a join or a failed
// create, so a thread that is never joined keeps its slot.
struct ThreadSlot {
  bool used;
  uint32_t id;
  pthread_t thread;
  QuvNetThreadParam* param;
};
// At most 64 created-but-unjoined threads; the 65th create fails with the EAGAIN code.
constexpr int kThreadSlots = 64;
ThreadSlot g_threads[kThreadSlots];
pthread_mutex_t g_threads_mutex = PTHREAD_MUTEX_INITIALIZER;

// Slots live in a static table, so arg stays valid for the thread's whole life.
void* ThreadEntry(void* arg) {
  auto* slot = static_cast<ThreadSlot*>(arg);
  // This is what makes libnet_thread_get_id, called inside the new thread, return the id its
  // creator was given.
  t_thread_id = slot->id;
  QuvNetThreadParam* param = slot->param;
  param->entry(param->argument);
  // Either way the thread ends with a null result.
  if (param->flags & kQuvNetThreadExitExplicit) pthread_exit(nullptr);
  return nullptr;
}

// --- Random generator --------------------------------------------------------------------------

QuvSfmt19937Context g_random;
pthread_mutex_t g_random_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

// --- Sync objects ------------------------------------------------------------------------------

int libnet_sync_create(QuvNetSync* sync, int value, const char* /*name*/) {
  int rc = pthread_mutex_init(&sync->mutex, nullptr);
  if (rc != 0) {
    platform::Printf("[LIBNET] quvPthreadMutexInit -> %x\n", unsigned(ThreadCode(rc)));
    return ThreadCode(rc);
  }
  rc = pthread_cond_init(&sync->cond, nullptr);
  if (rc != 0) {
    // Undone so that a failed create leaves neither object initialized.
    pthread_mutex_destroy(&sync->mutex);
    platform::Printf("[LIBNET] quvPthreadMutexInit -> %x\n", unsigned(ThreadCode(rc)));
    return ThreadCode(rc);
  }
  // A non-zero start value lets the first wait return at once with that value.
  sync->signal = uint32_t(value);
  return 0;
}

// Always returns 0; failures are only logged.
int libnet_sync_destroy(QuvNetSync* sync) {
  int rc = pthread_cond_destroy(&sync->cond);
  if (rc != 0) platform::Printf("[LIBNET] quvPthreadCondDestroy -> %x\n", unsigned(ThreadCode(rc)));
  rc = pthread_mutex_destroy(&sync->mutex);
  if (rc != 0)
    platform::Printf("[LIBNET] quvPthreadMutexDestroy -> %x\n", unsigned(ThreadCode(rc)));
  return 0;
}

// Returns the signal bits gathered so far and clears them, for example 0x5 pending returns 5 and
// leaves 0; a time-out or error returns 0. A time-out also writes -1 to *timeout_us.
uint32_t libnet_sync_wait(QuvNetSync* sync, int* timeout_us) {
  int rc = pthread_mutex_lock(&sync->mutex);
  if (rc != 0) {
    platform::Printf("[LIBNET] %s(lock) -> %x\n", "libnet_sync_wait", unsigned(ThreadCode(rc)));
    return 0;
  }
  for (;;) {
    // Checked before every wait, so bits signalled before the call are not lost and spurious
    // wakeups go back to waiting.
    if (sync->signal != 0) {
      uint32_t v = sync->signal;
      sync->signal = 0;
      rc = pthread_mutex_unlock(&sync->mutex);
      if (rc != 0)
        platform::Printf("[LIBNET] quvPthreadMutexUnlock -> %x\n", unsigned(ThreadCode(rc)));
      return v;
    }
    // Each new wait is given the whole time-out again.
    if (timeout_us) {
      // The deadline is absolute on the monotonic clock: now plus the caller's microseconds.
      rc = platform::clock::CondWaitUntil(
          &sync->cond, &sync->mutex, platform::clock::MonotonicUs() + *timeout_us,
          [](void* s) { return static_cast<QuvNetSync*>(s)->signal != 0; }, sync);
    } else {
      rc = pthread_cond_wait(&sync->cond, &sync->mutex);
    }
    if (rc != 0) {
      int code = ThreadCode(rc);
      if (code == kThreadTimedOut && timeout_us)
        *timeout_us = -1;
      else
        platform::Printf("[LIBNET] quvPthreadCondWait -> %x\n", unsigned(code));
      pthread_mutex_unlock(&sync->mutex);
      return 0;
    }
  }
}

// ORs value into the pending bits under the mutex, so signals 1 and then 2 before a wait make it
// return 3; a value of 0 with nothing pending wakes no one. Returns the first error, with a signal
// failure taking precedence over an unlock failure.
int libnet_sync_signal(QuvNetSync* sync, int value) {
  int rc = pthread_mutex_lock(&sync->mutex);
  if (rc != 0) {
    platform::Printf("[LIBNET] %s(lock) -> %x\n", "libnet_sync_signal", unsigned(ThreadCode(rc)));
    return ThreadCode(rc);
  }
  int first = 0;
  sync->signal |= uint32_t(value);
  if (sync->signal != 0) {
    rc = pthread_cond_signal(&sync->cond);
    if (rc != 0) {
      platform::Printf("[LIBNET] %s(cond) -> %x\n", "libnet_sync_signal",
                       unsigned(ThreadCode(rc)));
      first = ThreadCode(rc);
    }
  }
  rc = pthread_mutex_unlock(&sync->mutex);
  if (rc != 0) {
    platform::Printf("[LIBNET] %s(unlock) -> %x\n", "libnet_sync_signal",
                     unsigned(ThreadCode(rc)));
    if (!first) first = ThreadCode(rc);
  }
  return first;
}

// --- Threads -----------------------------------------------------------------------------------

uint32_t libnet_thread_get_id() {
  // Threads not started by the library, such as the main thread, get a fresh id on their first
  // call.
  if (t_thread_id == 0) t_thread_id = NewThreadId();
  return t_thread_id;
}

int libnet_thread_create(unsigned* out, QuvNetThreadParam* param, const char* /*name*/) {
  // Held across the scan and Create, so two creators cannot take the same slot.
  pthread_mutex_lock(&g_threads_mutex);
  ThreadSlot* slot = nullptr;
  for (auto& s : g_threads) {
    if (!s.used) {
      slot = &s;
      break;
    }
  }
  if (!slot) {
    pthread_mutex_unlock(&g_threads_mutex);
    platform::Printf("[LIBNET] quvPthreadCreate -> %x", unsigned(ThreadCode(EAGAIN)));
    return ThreadCode(EAGAIN);
  }
  slot->used = true;
  // Set before the thread starts because ThreadEntry reads it at once.
  slot->id = NewThreadId();
  slot->param = param;
  // Default attributes: the stack size and priority words of the record are the callers' own.
  int rc = platform::thread::Create(&slot->thread, nullptr, ThreadEntry, slot);
  if (rc != 0) {
    slot->used = false;
    pthread_mutex_unlock(&g_threads_mutex);
    platform::Printf("[LIBNET] quvPthreadCreate -> %x", unsigned(ThreadCode(rc)));
    return ThreadCode(rc);
  }
  // out is written only on success.
  if (out) *out = slot->id;
  pthread_mutex_unlock(&g_threads_mutex);
  return 0;
}

int libnet_thread_join(unsigned id) {
  pthread_mutex_lock(&g_threads_mutex);
  ThreadSlot* slot = nullptr;
  // Ids are unique among used slots, so at most one slot matches.
  for (auto& s : g_threads)
    if (s.used && s.id == id) slot = &s;
  pthread_t thread = slot ? slot->thread : pthread_t{};
  // Released during pthread_join, so other creates and joins are not blocked behind a long wait.
  pthread_mutex_unlock(&g_threads_mutex);
  if (!slot) return ThreadCode(ESRCH);
  int rc = pthread_join(thread, nullptr);
  if (rc != 0) return ThreadCode(rc);
  pthread_mutex_lock(&g_threads_mutex);
  slot->used = false;
  pthread_mutex_unlock(&g_threads_mutex);
  return 0;
}

void libnet_thread_exit() { pthread_exit(nullptr); }

int libnet_usleep(int microseconds) {
  // 0 is accepted and sleeps for no time.
  if (microseconds < 0) {
    platform::Printf("[LIBNET] usleep %d\n", microseconds);
    return kQuvNetErrorInvalid;
  }
  platform::clock::SleepUs(microseconds);
  return 0;
}

// Wall-clock microseconds, unlike the monotonic clock used for the sync deadlines.
uint64_t libnet_get_system_time() { return uint64_t(platform::clock::RealtimeUs()); }

// --- Random numbers and names ------------------------------------------------------------------

uint32_t libnet_get_secure_seed() {
  // The control call's result is not checked, and the word starts at 0.
  uint32_t word = 0;
  libnet_syscall_control(-1, platform::net::kControlSecureSeed, &word, sizeof word);
  return word;
}

int libnet_random_initialize(uint32_t seed) {
  pthread_mutex_lock(&g_random_mutex);
  // Reseeding restarts the sequence, so the same seed gives the same numbers.
  quvSfmt19937InitGenRand(&g_random, seed);
  pthread_mutex_unlock(&g_random_mutex);
  return 0;
}

uint32_t libnet_get_random() {
  pthread_mutex_lock(&g_random_mutex);
  uint32_t v = quvSfmt19937GenRand32(&g_random);
  pthread_mutex_unlock(&g_random_mutex);
  return v;
}

// Walks from text[last] down to text[1], replacing each '*' with the next hex digit of value,
// lowest nibble first. For example, "a**" with last 2 and value 0x3C becomes "a3C". text[0] is
// never touched, and stars beyond the eighth become '0'.
void libnet_make_unique_name(uint32_t value, char* text, int last) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = last; i >= 1; --i) {
    if (text[i] != '*') continue;
    text[i] = kDigits[value & 0xF];
    value >>= 4;
  }
}

// --- Public calls ------------------------------------------------------------------------------

int quvNetThreadCreate(unsigned* thread_id, QuvNetThreadParam* param, const char* name) {
  // Runs without the library lock; a null param is rejected as invalid.
  if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
  if (!param) return libnet_make_errno(kQuvNetErrorInvalid);
  return libnet_make_errno(libnet_thread_create(thread_id, param, name));
}

int quvNetThreadJoin(unsigned thread_id) {
  if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
  return libnet_make_errno(libnet_thread_join(thread_id));
}

void quvNetThreadExit() { libnet_thread_exit(); }

int quvNetUsleep(int microseconds) {
  if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
  return libnet_make_errno(libnet_usleep(microseconds));
}

int quvNetSyncCreate(QuvNetSync* sync, int value, const char* name) {
  return libnet_locked_call(
      [&] { return sync ? libnet_sync_create(sync, value, name) : kQuvNetErrorInvalid; });
}

int quvNetSyncDestroy(QuvNetSync* sync) {
  // A null sync counts as success.
  return libnet_locked_call([&] { return sync ? libnet_sync_destroy(sync) : 0; });
}

// No init check, library lock or errno; the result is signal bits, not an error code.
uint32_t quvNetSyncWait(QuvNetSync* sync, int* timeout_us) {
  return libnet_sync_wait(sync, timeout_us);
}

int quvNetSyncSignal(QuvNetSync* sync, int value) {
  if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
  // Takes no library lock, only the sync's own mutex.
  return libnet_make_errno(libnet_sync_signal(sync, value));
}

int quvNetGetRandom(unsigned* out) {
  return libnet_locked_call([&] {
    if (!out) return kQuvNetErrorInvalid;
    *out = libnet_get_random();
    return 0;
  });
}

void quvNetGetSystemTime(uint64_t* out) {
  // No init check; a null out is ignored.
  if (out) *out = libnet_get_system_time();
}
