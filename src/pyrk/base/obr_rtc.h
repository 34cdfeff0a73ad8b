// The clock as the transfer service reads it: the current tick (microseconds since 0001-01-01,
// UTC) and the current date and time, unshifted.
#pragma once

#include "core/quv_rtc.h"

namespace obr {

class ObrRtc {
 public:
  static int getCurrentTick(QuvRtcTick* tick) { return quvRtcGetCurrentTick(tick); }
  static int getCurrentClock(QuvRtcDateTime* dt) { return quvRtcGetCurrentClock(dt, 0); }
};

}  // namespace obr
