// Counting semaphores: the platform's POSIX semaphore calls (initialise, try-wait, timed wait,
// post, destroy). Timed waits run on the daemon's clock, so a test that drives the clock ends a
// long wait at once instead of sleeping through it.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace platform::sem {

struct Semaphore {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  unsigned value;
};

// Each returns 0 or a Linux error number.
int Init(Semaphore* sem, unsigned value);
// The semaphore must have no waiter.
int Destroy(Semaphore* sem);
// EAGAIN when the count is 0.
int TryWait(Semaphore* sem);
// Waits at most timeout_us of the daemon's time; ETIMEDOUT when it passed. Negative: no limit.
int TimedWait(Semaphore* sem, int64_t timeout_us);
int Post(Semaphore* sem);
// The current count (tests and diagnostics).
unsigned Value(Semaphore* sem);

}  // namespace platform::sem
