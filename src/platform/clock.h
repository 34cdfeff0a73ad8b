// The daemon's clock. Every sleep, timed wait and protocol timer goes through here so that tests
// can scale time (a 70-second loop in 70 ms) or drive it by hand. Durations use the monotonic
// clock. "Setting" the wall clock or the time zone changes a process-wide offset and record,
// never the host.
//
// The environment variable QUV_CLOCK_SCALE (a factor, default 1) scales a whole process, so that
// end-to-end tests can run the daemon binary fast.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace platform::clock {

// Monotonic time in microseconds (arbitrary origin), as the daemon sees it.
int64_t MonotonicUs();
// Wall time in microseconds since 1970-01-01 UTC, including the process-wide offset.
int64_t RealtimeUs();

// The process-wide wall-clock offset ("setting" the clock).
void SetRealtimeUs(int64_t us_since_epoch);
int64_t RealtimeOffsetUs();
void SetRealtimeOffsetUs(int64_t offset_us);

// The kernel's time-zone record: minutes west of UTC and the daylight-saving type.
struct TimeZone {
  int minuteswest = 0;
  int dsttime = 0;
};
TimeZone GetTimeZone();
void SetTimeZone(const TimeZone& zone);

// Test controls. Scale: the daemon's time runs `factor` times faster than real time.
// Advance: the daemon's time jumps forward; sleepers and timed waiters see it at once.
void SetScale(double factor);
double Scale();
void Advance(int64_t us);
// Back to real time, no offsets (tests call it in their tear-down).
void Reset();
// The number of threads inside a timed wait of this clock right now. A waiter counts once it has
// taken its deadline, so a test that sees the count rise may advance the clock knowing that the
// waiter measures from before the advance.
int TimedWaiters();
// True when at least `at_least` threads sit in timed waits and every one has read the clock since
// it last moved (Advance, SetScale) and waits on. A waiter whose deadline the move passed has
// left its wait by then, so a test that sees this with its threads back in their waits knows
// that whatever the move made due has run, and that nothing else was due.
bool TimedWaitersCurrent(int at_least = 0);
// Counts the calling thread as a timed waiter for the scope's lifetime (for platform waits that
// loop over RealTimeoutMs themselves). Such a loop reads the clock through Remaining().
class TimedWaitScope {
 public:
  TimedWaitScope();
  ~TimedWaitScope();
  TimedWaitScope(const TimedWaitScope&) = delete;
  TimedWaitScope& operator=(const TimedWaitScope&) = delete;
  // The daemon's time left until the deadline. While some is left the waiter waits on, and it
  // counts as having seen every move of the clock made before the call; with none left it is
  // on its way out and counts as nothing yet.
  int64_t Remaining(int64_t deadline_mono_us);

 private:
  friend bool TimedWaitersCurrent(int at_least);
  TimedWaitScope* next_ = nullptr;
  TimedWaitScope* prev_ = nullptr;
  std::atomic<uint64_t> seen_{0};  // the moves of the clock read
};

// How many sleeps (SleepUs, SleepUntilUs) have begun in the process: a test waits until a thread
// has reached its sleep before it advances the clock past it.
uint64_t SleepCount();

// Sleeps for the daemon's microseconds (signals do not cut it short). Returns true.
bool SleepUs(int64_t us);
// Sleeps until the monotonic deadline.
bool SleepUntilUs(int64_t deadline_mono_us);

// Waits on a condition (mutex held) until woken or the monotonic deadline passes.
// Returns 0 when woken (possibly spuriously) or ETIMEDOUT (Linux number) when the time passed.
// While the clock is driven the wait re-reads it in short slices of real time; a signal sent
// while the waiter takes the mutex back after a slice finds nobody waiting, as between any two
// waits. A caller whose wake-up is a state under the mutex passes `ready`: it is looked at
// between slices, so such a wake-up is never missed (the wait then returns 0).
int CondWaitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline_mono_us,
                  bool (*ready)(void*) = nullptr, void* ready_arg = nullptr);
// The same with a wall-clock deadline (microseconds since the epoch, offset included).
int CondWaitUntilRealtime(pthread_cond_t* cond, pthread_mutex_t* mutex,
                          int64_t deadline_real_us);

// poll(2) bounded by a monotonic deadline (-1: none). Returns poll's result; 0 when the deadline
// passed with nothing ready. EINTR is returned as -1 with errno set, as poll does.
int PollUntil(struct pollfd* fds, nfds_t count, int64_t deadline_mono_us);

// Converts a remaining daemon duration into a real poll time-out in milliseconds (rounded up),
// capped so that a caller that loops re-reads the clock while tests drive it.
int RealTimeoutMs(int64_t remaining_us);

}  // namespace platform::clock
