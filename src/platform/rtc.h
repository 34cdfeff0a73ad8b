// This processor's hardware clock, simulated: yol_rtc_get_time reads a battery-backed clock that
// runs apart from the daemon's wall clock (setting the wall clock does not move it). Tests set
// its time, clear its validity bit or make the call fail.
#pragma once

#include <cstdint>

namespace platform {

struct YolRtcTime {
  int64_t sec;  // seconds since 1970-01-01 UTC
  uint32_t nsec;
};

// Bit 0 of the status byte: the clock holds a valid time.
constexpr uint8_t kYolRtcStatusValid = 0x01;

// Fills the time and the status byte; 0, or -1 with errno set (a Linux number).
int yol_rtc_get_time(YolRtcTime* time, uint8_t* status);

namespace hwclock {

// Puts the hardware clock at a time (microseconds since 1970); it runs on from there with the
// daemon's clock.
void SetUs(int64_t us_since_epoch);
// Clears or sets the validity bit.
void SetValid(bool valid);
// Makes the next `count` reads fail with the Linux error number.
void InjectFailure(int linux_errno, int count = 1);
// Back to power-on state: valid, at the host's time, no failures.
void Reset();

}  // namespace hwclock
}  // namespace platform
