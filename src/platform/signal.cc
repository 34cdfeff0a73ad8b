#include "platform/signal.h"

#include <signal.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/errno.h"

namespace platform::signal {
namespace {

sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, ToLinuxSignal(kSignalShutdown));
  return set;
}

}  // namespace

int BlockShutdown() {
  sigset_t set = ShutdownSet();
  return sigprocmask(SIG_BLOCK, &set, nullptr) == 0 ? 0 : LastError();
}

int WaitShutdown(int64_t timeout_us) {
  const sigset_t set = ShutdownSet();
  const int64_t deadline = clock::MonotonicUs() + timeout_us;
  clock::TimedWaitScope waiting;
  for (;;) {
    // Real time-outs are slices of the daemon's remaining time: a scaled or driven clock is
    // re-read after each slice until the daemon's time has passed.
    int64_t remaining = waiting.Remaining(deadline);
    int ms = clock::RealTimeoutMs(remaining < 0 ? 0 : remaining);
    timespec slice{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    int rc = sigtimedwait(&set, nullptr, &slice);
    if (rc > 0 && FromLinuxSignal(rc) == kSignalShutdown) return kSignalShutdown;
    if (rc < 0 && errno == EINTR) return -1;
    if (remaining <= 0) return 0;
  }
}

}  // namespace platform::signal
