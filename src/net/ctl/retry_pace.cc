// The pacing of automatic retries, shared by connection control and access-point control.
#include "net/ctl/settings.h"
#include "platform/clock.h"

namespace {

constexpr uint64_t kQuickRetryUs = 1000000;
constexpr int32_t kQuickRetriesBeforePause = 6;
constexpr int64_t kRetryPauseUs = 1000000;

}  // namespace

bool _quv_net_retry_pace(uint64_t now_us, uint64_t last_us, int32_t* count) {
  // The difference is unsigned, so a clock reading earlier than last_us wraps to a huge value and
  // resets the count. Example: count 5 and a retry 0.4 s later make 6, which reaches 6 and pauses.
  if (now_us - last_us < kQuickRetryUs) {
    ++*count;
    return *count >= kQuickRetriesBeforePause;
  }
  *count = 0;
  return false;
}

void _quv_net_pace_retry(uint64_t* last_us, int32_t* count) {
  if (_quv_net_retry_pace(platform::clock::MonotonicUs(), *last_us, count))
    platform::clock::SleepUs(kRetryPauseUs);
  *last_us = platform::clock::MonotonicUs();
}
