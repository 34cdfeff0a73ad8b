#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace platform::clock {
namespace {

int64_t HostUs(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Daemon monotonic time = base_virtual + (host_mono - base_host) * scale + advanced.
struct State {
  std::mutex mutex;
  double scale = 1.0;
  int64_t base_host = 0;
  int64_t base_virtual = 0;
  std::atomic<int64_t> advanced{0};
  std::atomic<bool> driven{false};  // scaled or advanced: waits re-read the clock often
  std::atomic<int64_t> realtime_offset{0};
  // Wall time follows the daemon's monotonic time once the clock is driven.
  int64_t wall_base_real = 0;
  int64_t wall_base_mono = 0;
  TimeZone zone;
  pthread_cond_t advance_cond;
  bool initialised = false;
};

State& S() {
  static State* s = [] {
    auto* st = new State();
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&st->advance_cond, &a);
    pthread_condattr_destroy(&a);
    st->base_host = HostUs(CLOCK_MONOTONIC);
    st->base_virtual = st->base_host;
    st->wall_base_real = HostUs(CLOCK_REALTIME);
    st->wall_base_mono = st->base_virtual;
    if (const char* env = std::getenv("QUV_CLOCK_SCALE")) {
      double f = std::atof(env);
      if (f > 0 && f != 1.0) {
        st->scale = f;
        st->driven = true;
      }
    }
    return st;
  }();
  return *s;
}

int64_t MonotonicLocked(State& s) {
  int64_t host = HostUs(CLOCK_MONOTONIC);
  return s.base_virtual + int64_t(double(host - s.base_host) * s.scale) + s.advanced.load();
}

// Slice of real time after which a driven waiter re-reads the clock.
constexpr int64_t kDrivenSliceUs = 5000;

std::atomic<int> g_timed_waiters{0};
// Every move of the clock (Advance, SetScale) counts one; waiters note the count they have seen.
std::atomic<uint64_t> g_moves{1};
// The timed waiters, so that a test can ask whether all have seen the last move.
std::mutex g_waiters_mutex;
TimedWaitScope* g_waiters = nullptr;

}  // namespace

int64_t MonotonicUs() {
  State& s = S();
  if (!s.driven.load(std::memory_order_relaxed)) return HostUs(CLOCK_MONOTONIC) - s.base_host + s.base_virtual;
  std::lock_guard<std::mutex> lock(s.mutex);
  return MonotonicLocked(s);
}

int64_t RealtimeUs() {
  State& s = S();
  if (!s.driven.load(std::memory_order_relaxed))
    return HostUs(CLOCK_REALTIME) + s.realtime_offset.load();
  int64_t mono = MonotonicUs();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.wall_base_real + (mono - s.wall_base_mono) + s.realtime_offset.load();
}

void SetRealtimeUs(int64_t us) {
  State& s = S();
  int64_t now_without = RealtimeUs() - s.realtime_offset.load();
  s.realtime_offset = us - now_without;
}

int64_t RealtimeOffsetUs() { return S().realtime_offset.load(); }
void SetRealtimeOffsetUs(int64_t offset_us) { S().realtime_offset = offset_us; }

TimeZone GetTimeZone() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.zone;
}

void SetTimeZone(const TimeZone& zone) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.zone = zone;
}

static void Rebase(State& s) {
  // Keep the daemon's current time continuous across a change of scale.
  int64_t now_virtual = MonotonicLocked(s) - s.advanced.load();
  int64_t now_real_wall = s.driven ? s.wall_base_real + (MonotonicLocked(s) - s.wall_base_mono)
                                   : HostUs(CLOCK_REALTIME);
  s.base_host = HostUs(CLOCK_MONOTONIC);
  s.base_virtual = now_virtual;
  s.wall_base_mono = MonotonicLocked(s);
  s.wall_base_real = now_real_wall;
}

void SetScale(double factor) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (factor <= 0) factor = 1.0;
  Rebase(s);
  s.scale = factor;
  s.driven = true;
  g_moves.fetch_add(1);
}

double Scale() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.scale;
}

void Advance(int64_t us) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.driven) {
      Rebase(s);
      s.driven = true;
    }
    s.advanced += us;
    g_moves.fetch_add(1);
  }
  pthread_cond_broadcast(&s.advance_cond);
}

void Reset() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.scale = 1.0;
  s.advanced = 0;
  s.driven = false;
  s.base_host = HostUs(CLOCK_MONOTONIC);
  s.base_virtual = s.base_host;
  s.wall_base_real = HostUs(CLOCK_REALTIME);
  s.wall_base_mono = s.base_virtual;
  s.realtime_offset = 0;
  s.zone = TimeZone{};
}

int TimedWaiters() { return g_timed_waiters.load(); }

bool TimedWaitersCurrent(int at_least) {
  std::lock_guard<std::mutex> lock(g_waiters_mutex);
  if (g_timed_waiters.load() < at_least) return false;
  const uint64_t moves = g_moves.load();
  for (const TimedWaitScope* w = g_waiters; w; w = w->next_)
    if (w->seen_.load() != moves) return false;
  return true;
}

// A new waiter has seen nothing yet: it is current once its loop has read the clock.
TimedWaitScope::TimedWaitScope() {
  std::lock_guard<std::mutex> lock(g_waiters_mutex);
  next_ = g_waiters;
  if (next_) next_->prev_ = this;
  g_waiters = this;
  g_timed_waiters.fetch_add(1);
}

TimedWaitScope::~TimedWaitScope() {
  std::lock_guard<std::mutex> lock(g_waiters_mutex);
  if (prev_)
    prev_->next_ = next_;
  else
    g_waiters = next_;
  if (next_) next_->prev_ = prev_;
  g_timed_waiters.fetch_sub(1);
}

int64_t TimedWaitScope::Remaining(int64_t deadline_mono_us) {
  // The count first: a move counted here is in the time read after it.
  const uint64_t moves = g_moves.load();
  const int64_t remaining = deadline_mono_us - MonotonicUs();
  if (remaining > 0) seen_.store(moves);
  return remaining;
}

// Real microseconds for a remaining stretch of the daemon's time; a driven clock caps it at one
// slice so that the waiter re-reads the clock.
static double RealUs(int64_t remaining_us) {
  State& s = S();
  if (!s.driven.load()) return double(remaining_us);
  double scale;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    scale = s.scale;
  }
  double real_us = std::ceil(double(remaining_us) / scale);
  return real_us > kDrivenSliceUs ? kDrivenSliceUs : real_us;
}

int RealTimeoutMs(int64_t remaining_us) {
  if (remaining_us <= 0) return 0;
  double real_us = RealUs(remaining_us);
  if (real_us > 2e9) real_us = 2e9;
  return int((real_us + 999) / 1000);
}

static timespec HostMonoDeadline(int64_t remaining_us) {
  int64_t host = HostUs(CLOCK_MONOTONIC) + int64_t(RealUs(remaining_us));
  timespec ts;
  ts.tv_sec = host / 1000000;
  ts.tv_nsec = (host % 1000000) * 1000;
  return ts;
}

namespace {
std::atomic<uint64_t> g_sleeps{0};
}  // namespace

uint64_t SleepCount() { return g_sleeps.load(); }

bool SleepUntilUs(int64_t deadline) {
  State& s = S();
  g_sleeps.fetch_add(1);
  static pthread_mutex_t sleep_mutex = PTHREAD_MUTEX_INITIALIZER;
  TimedWaitScope waiting;
  for (;;) {
    int64_t remaining = waiting.Remaining(deadline);
    if (remaining <= 0) return true;
    if (!s.driven.load()) {
      timespec ts;
      ts.tv_sec = remaining / 1000000;
      ts.tv_nsec = (remaining % 1000000) * 1000;
      while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
      continue;
    }
    timespec abs = HostMonoDeadline(remaining);
    pthread_mutex_lock(&sleep_mutex);
    pthread_cond_clockwait(&s.advance_cond, &sleep_mutex, CLOCK_MONOTONIC, &abs);
    pthread_mutex_unlock(&sleep_mutex);
  }
}

bool SleepUs(int64_t us) { return SleepUntilUs(MonotonicUs() + (us < 0 ? 0 : us)); }

int CondWaitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline_mono_us,
                  bool (*ready)(void*), void* ready_arg) {
  TimedWaitScope waiting;
  for (;;) {
    if (ready != nullptr && ready(ready_arg)) return 0;
    int64_t remaining = waiting.Remaining(deadline_mono_us);
    if (remaining <= 0) return ETIMEDOUT;
    timespec abs = HostMonoDeadline(remaining);
    int rc = pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &abs);
    if (rc != ETIMEDOUT) return rc;
    // A real time-out of a slice: re-read the daemon's clock.
  }
}

int CondWaitUntilRealtime(pthread_cond_t* cond, pthread_mutex_t* mutex,
                          int64_t deadline_real_us) {
  int64_t remaining = deadline_real_us - RealtimeUs();
  return CondWaitUntil(cond, mutex, MonotonicUs() + remaining);
}

int PollUntil(struct pollfd* fds, nfds_t count, int64_t deadline_mono_us) {
  if (deadline_mono_us < 0) return poll(fds, count, -1);
  TimedWaitScope waiting;
  for (;;) {
    int64_t remaining = waiting.Remaining(deadline_mono_us);
    if (remaining < 0) remaining = 0;
    int rc = poll(fds, count, RealTimeoutMs(remaining));
    if (rc != 0) return rc;
    if (deadline_mono_us - MonotonicUs() <= 0) return 0;
  }
}

}  // namespace platform::clock
