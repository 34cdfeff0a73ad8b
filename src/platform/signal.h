// The platform's shut-down signal (31, SIGUSR2 here): blocked in every thread of the daemon and
// taken only by the main loop's timed wait. The wait runs on the daemon's clock, so a scaled
// clock scales the main loop too.
#pragma once

#include <cstdint>

namespace platform::signal {

// Blocks the shut-down signal in the calling thread. Threads created afterwards inherit the
// block, so a signal that arrives at any time stays pending for the wait below. Returns 0 or
// the platform's error number.
int BlockShutdown();

// Waits up to `timeout_us` of the daemon's time for the shut-down signal and takes it.
// Returns kSignalShutdown (31) when it was taken, 0 when the time passed, -1 when the wait was
// interrupted by another signal.
int WaitShutdown(int64_t timeout_us);

}  // namespace platform::signal
