/*
 * Simulates a hardware clock as a microsecond offset from the host's wall clock, so it runs on
 * with the host and ignores the daemon's own clock offset. One mutex-guarded HwClock holds the
 * offset, the validity bit and a count of injected failures. yol_rtc_get_time reads that state,
 * and the hwclock functions change it.
 */
#include "platform/rtc.h"

#include <cerrno>
#include <mutex>

#include "platform/clock.h"
#include "platform/log.h"

namespace platform {
namespace {

struct HwClock {
  std::mutex mutex;
  int64_t offset_us = 0;  // from the daemon's wall clock without its process-wide offset
  bool valid = true;
  int fail_errno = 0;
  int fail_count = 0;
};

HwClock& Clock() {
  static HwClock clock;
  return clock;
}

// The wall clock as the host keeps it: "setting" the daemon's clock does not reach here.
int64_t HostWallUs() {
  return clock::RealtimeUs() - clock::RealtimeOffsetUs();
}

}  // namespace

int yol_rtc_get_time(YolRtcTime* time, uint8_t* status) {
  HwClock& c = Clock();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (time == nullptr || status == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // Injected failures are used up one per read, after the pointer check, so a null pointer does
  // not consume one.
  if (c.fail_count > 0) {
    --c.fail_count;
    Printf("[hwclock] read failed (errno %d)\n", c.fail_errno);
    errno = c.fail_errno;
    return -1;
  }
  int64_t us = HostWallUs() + c.offset_us;
  time->sec = us / 1000000;
  time->nsec = uint32_t(us % 1000000) * 1000;
  *status = c.valid ? kYolRtcStatusValid : 0;
  return 0;
}

namespace hwclock {

void SetUs(int64_t us_since_epoch) {
  HwClock& c = Clock();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Example: set one second past the host's time, the offset is 1,000,000, and every later read
  // stays one second ahead.
  c.offset_us = us_since_epoch - HostWallUs();
}

void SetValid(bool valid) {
  HwClock& c = Clock();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.valid = valid;
}

void InjectFailure(int linux_errno, int count) {
  HwClock& c = Clock();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.fail_errno = linux_errno;
  c.fail_count = count;
}

void Reset() {
  HwClock& c = Clock();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.offset_us = 0;
  c.valid = true;
  c.fail_errno = 0;
  c.fail_count = 0;
}

}  // namespace hwclock
}  // namespace platform
