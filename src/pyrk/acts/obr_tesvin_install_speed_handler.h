// The install-speed handler of the progressive-install acts: asked before every micro-chunk and
// every block whether the act may go on, and told when the install speed changes or the act
// starts, ends or is cancelled. It suspends nothing on this processor: every operation succeeds
// without effect, and the two pacing operations wait one second of the daemon's clock each time.
#pragma once

#include "pyrk/base/obr_ut.h"

namespace obr {

class ObrTesvin;

class ObrTesvinInstallSpeedHandler {
 public:
  static constexpr unsigned kPauseMs = 1000;

  ObrTesvinInstallSpeedHandler() = default;
  explicit ObrTesvinInstallSpeedHandler(ObrTesvin&) {}
  virtual ~ObrTesvinInstallSpeedHandler() = default;

  int Initialize() { return 0; }
  int Finalize() { return 0; }
  int Suspend() { return 0; }
  int Resume() { return 0; }
  int Cancel() { return 0; }
  // One second, every call.
  int TrySuspend() {
    ObrUT::sleep(kPauseMs);
    return 0;
  }
  int DoSuspend() {
    ObrUT::sleep(kPauseMs);
    return 0;
  }
};

}  // namespace obr
