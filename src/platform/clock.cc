#include "platform/clock.h"

#include <sched.h>
#include <sys/prctl.h>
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

// The parameters of the daemon's time. Daemon monotonic time = base_virtual + (host_mono -
// base_host) * scale + advanced; wall time follows it from (wall_base_mono, wall_base_real) once
// the clock is driven.
struct Params {
  bool driven = false;  // scaled or advanced: waits re-read the clock often
  double scale = 1.0;
  int64_t base_host = 0;
  int64_t base_virtual = 0;
  int64_t advanced = 0;
  int64_t wall_base_real = 0;
  int64_t wall_base_mono = 0;
};

// The parameters behind a sequence count, so that the clock's readers take no lock and still see
// one consistent set. A writer (under the state's mutex, one at a time) makes the count odd,
// stores the values and makes it even again; a reader reads the count, the values and the count
// again, and starts over when they differ. Each value is an atomic of its own and written with
// release order after the odd count, so a reader that takes any value of an unfinished write
// reads a count that has moved on.
class ParamsCell {
 public:
  // The writer's own reading (mutex held).
  Params Get() const { return Load(std::memory_order_relaxed); }
  // Mutex held.
  void Set(const Params& p) {
    const uint64_t count = count_.load(std::memory_order_relaxed);
    count_.store(count + 1, std::memory_order_relaxed);
    driven_.store(p.driven, std::memory_order_release);
    scale_.store(p.scale, std::memory_order_release);
    base_host_.store(p.base_host, std::memory_order_release);
    base_virtual_.store(p.base_virtual, std::memory_order_release);
    advanced_.store(p.advanced, std::memory_order_release);
    wall_base_real_.store(p.wall_base_real, std::memory_order_release);
    wall_base_mono_.store(p.wall_base_mono, std::memory_order_release);
    count_.store(count + 2, std::memory_order_release);
  }
  // Any thread, no lock: one consistent set, and the host's monotonic time read within it (so
  // that the time computed from them never lies before a rebase that the set includes).
  Params Read(int64_t* host_mono) const {
    for (;;) {
      const uint64_t before = count_.load(std::memory_order_acquire);
      if (before & 1) {
        sched_yield();  // a writer is between its two counts
        continue;
      }
      Params p = Load(std::memory_order_acquire);
      if (host_mono != nullptr) *host_mono = HostUs(CLOCK_MONOTONIC);
      if (count_.load(std::memory_order_relaxed) == before) return p;
    }
  }

 private:
  Params Load(std::memory_order order) const {
    return Params{driven_.load(order),        scale_.load(order),    base_host_.load(order),
                  base_virtual_.load(order),  advanced_.load(order), wall_base_real_.load(order),
                  wall_base_mono_.load(order)};
  }

  std::atomic<uint64_t> count_{0};
  std::atomic<bool> driven_{false};
  std::atomic<double> scale_{1.0};
  std::atomic<int64_t> base_host_{0};
  std::atomic<int64_t> base_virtual_{0};
  std::atomic<int64_t> advanced_{0};
  std::atomic<int64_t> wall_base_real_{0};
  std::atomic<int64_t> wall_base_mono_{0};
};

struct State {
  std::mutex mutex;  // writers of `params`, and the time zone
  ParamsCell params;
  std::atomic<int64_t> realtime_offset{0};
  TimeZone zone;
  pthread_cond_t advance_cond;
};

// The parameters of real time from now on: the daemon's time is the host's.
Params RealTimeParams() {
  Params p;
  p.base_host = HostUs(CLOCK_MONOTONIC);
  p.base_virtual = p.base_host;
  p.wall_base_real = HostUs(CLOCK_REALTIME);
  p.wall_base_mono = p.base_virtual;
  return p;
}

State& S() {
  static State* s = [] {
    auto* st = new State();
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&st->advance_cond, &a);
    pthread_condattr_destroy(&a);
    Params p = RealTimeParams();
    if (const char* env = std::getenv("QUV_CLOCK_SCALE")) {
      double f = std::atof(env);
      if (f > 0 && f != 1.0) {
        p.scale = f;
        p.driven = true;
      }
    }
    st->params.Set(p);
    return st;
  }();
  return *s;
}

int64_t MonotonicOf(const Params& p, int64_t host) {
  if (!p.driven) return host - p.base_host + p.base_virtual;
  return p.base_virtual + int64_t(double(host - p.base_host) * p.scale) + p.advanced;
}

// The parameters with the bases moved to now, the daemon's time and wall time unchanged: the
// step before a change of scale, or before the first advance of a clock that followed the host.
Params Rebased(const Params& p) {
  const int64_t host = HostUs(CLOCK_MONOTONIC);
  const int64_t mono = MonotonicOf(p, host);
  Params n = p;
  n.base_host = host;
  n.base_virtual = mono - p.advanced;
  n.wall_base_real =
      p.driven ? p.wall_base_real + (mono - p.wall_base_mono) : HostUs(CLOCK_REALTIME);
  n.wall_base_mono = mono;
  return n;
}

// Slice of real time after which a driven waiter re-reads the clock.
constexpr int64_t kDrivenSliceUs = 5000;
// The timer slack of a thread that sleeps through this clock: 1 ns, the kernel's least.
constexpr unsigned long kSleepTimerSlackNs = 1;

std::atomic<int> g_timed_waiters{0};
// Every move of the clock (Advance, SetScale) counts one; waiters note the count they have seen.
std::atomic<uint64_t> g_moves{1};
// The timed waiters, so that a test can ask whether all have seen the last move.
std::mutex g_waiters_mutex;
TimedWaitScope* g_waiters = nullptr;

}  // namespace

int64_t MonotonicUs() {
  int64_t host;
  Params p = S().params.Read(&host);
  return MonotonicOf(p, host);
}

int64_t RealtimeUs() {
  State& s = S();
  int64_t host;
  Params p = s.params.Read(&host);
  if (!p.driven) return HostUs(CLOCK_REALTIME) + s.realtime_offset.load();
  return p.wall_base_real + (MonotonicOf(p, host) - p.wall_base_mono) + s.realtime_offset.load();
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

void SetScale(double factor) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (factor <= 0) factor = 1.0;
  Params p = Rebased(s.params.Get());
  p.scale = factor;
  p.driven = true;
  s.params.Set(p);
  g_moves.fetch_add(1);
}

double Scale() {
  return S().params.Read(nullptr).scale;
}

void Advance(int64_t us) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    Params p = s.params.Get();
    if (!p.driven) {
      p = Rebased(p);
      p.driven = true;
    }
    p.advanced += us;
    s.params.Set(p);
    g_moves.fetch_add(1);
  }
  pthread_cond_broadcast(&s.advance_cond);
}

void Reset() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.params.Set(RealTimeParams());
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
  const Params p = S().params.Read(nullptr);
  if (!p.driven) return double(remaining_us);
  double real_us = std::ceil(double(remaining_us) / p.scale);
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

// The kernel lets a sleeping thread's timer fire up to its timer slack late (50 us by default)
// so that wake-ups can be merged. A short sleep repeated in a loop (a pause after every piece of
// an upload) would lose that much each time, so a thread that sleeps asks for exact timers, once.
static void AskForExactTimers() {
  static thread_local bool asked = false;
  if (asked) return;
  asked = true;
  prctl(PR_SET_TIMERSLACK, kSleepTimerSlackNs, 0, 0, 0);
}

bool SleepUntilUs(int64_t deadline) {
  State& s = S();
  g_sleeps.fetch_add(1);
  static pthread_mutex_t sleep_mutex = PTHREAD_MUTEX_INITIALIZER;
  TimedWaitScope waiting;
  for (;;) {
    int64_t remaining = waiting.Remaining(deadline);
    if (remaining <= 0) return true;
    if (!s.params.Read(nullptr).driven) {
      // An absolute deadline on the host's clock: a signal that cuts the sleep short costs no
      // time measured again from a later start.
      AskForExactTimers();
      timespec abs = HostMonoDeadline(remaining);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &abs, nullptr) == EINTR) {
      }
      continue;
    }
    timespec abs = HostMonoDeadline(remaining);
    pthread_mutex_lock(&sleep_mutex);
    pthread_cond_clockwait(&s.advance_cond, &sleep_mutex, CLOCK_MONOTONIC, &abs);
    pthread_mutex_unlock(&sleep_mutex);
  }
}

bool SleepUs(int64_t us) {
  return SleepUntilUs(MonotonicUs() + (us < 0 ? 0 : us));
}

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

int CondWaitUntilRealtime(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline_real_us) {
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
