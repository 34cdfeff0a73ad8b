/*
 * Builds a counting semaphore from a mutex, a condition variable and a count that the mutex
 * guards. A wait takes one from the count, and a post adds one and wakes a single waiter. Bounded
 * waits go through the daemon's clock, which checks the count again between its slices.
 */
#include "platform/semaphore.h"

#include <cerrno>

#include "platform/clock.h"

namespace platform::sem {

int Init(Semaphore* sem, unsigned value) {
  if (int rc = pthread_mutex_init(&sem->mutex, nullptr); rc != 0) return rc;
  // If the condition variable cannot be made, the mutex already made is destroyed, so nothing is
  // left half set up.
  if (int rc = pthread_cond_init(&sem->cond, nullptr); rc != 0) {
    pthread_mutex_destroy(&sem->mutex);
    return rc;
  }
  sem->value = value;
  return 0;
}

int Destroy(Semaphore* sem) {
  pthread_cond_destroy(&sem->cond);
  return pthread_mutex_destroy(&sem->mutex);
}

int TryWait(Semaphore* sem) {
  pthread_mutex_lock(&sem->mutex);
  int rc = EAGAIN;
  if (sem->value > 0) {
    --sem->value;
    rc = 0;
  }
  pthread_mutex_unlock(&sem->mutex);
  return rc;
}

namespace {
// A post is the wake-up: a driven clock's wait looks at it between its slices.
bool Posted(void* sem) {
  return static_cast<Semaphore*>(sem)->value > 0;
}
}  // namespace

int TimedWait(Semaphore* sem, int64_t timeout_us) {
  pthread_mutex_lock(&sem->mutex);
  // A deadline of -1 means no limit. A zero time-out still waits once and then gives ETIMEDOUT if
  // nothing was posted.
  int64_t deadline = timeout_us < 0 ? -1 : clock::MonotonicUs() + timeout_us;
  int rc = 0;
  // The count is checked again after each wake-up, since a wake-up does not always mean a post is
  // there.
  while (sem->value == 0) {
    rc = deadline < 0 ? pthread_cond_wait(&sem->cond, &sem->mutex)
                      : clock::CondWaitUntil(&sem->cond, &sem->mutex, deadline, Posted, sem);
    if (rc == ETIMEDOUT) break;
    rc = 0;
  }
  // A post that raced the time-out still counts: take it rather than lose it.
  if (sem->value > 0) {
    --sem->value;
    rc = 0;
  }
  pthread_mutex_unlock(&sem->mutex);
  return rc;
}

int Post(Semaphore* sem) {
  pthread_mutex_lock(&sem->mutex);
  ++sem->value;
  pthread_cond_signal(&sem->cond);
  pthread_mutex_unlock(&sem->mutex);
  return 0;
}

unsigned Value(Semaphore* sem) {
  pthread_mutex_lock(&sem->mutex);
  unsigned v = sem->value;
  pthread_mutex_unlock(&sem->mutex);
  return v;
}

}  // namespace platform::sem
