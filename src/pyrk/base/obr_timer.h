// A wall-clock stopwatch in whole seconds (the pre-allocation's report line uses it).
#pragma once

#include <cstdint>

#include "pyrk/base/obr_ut.h"

namespace obr {

class ObrTimer {
 public:
  ObrTimer() = default;

  // Clears the stop time and reads the clock into the start time: 0 or the clock's error.
  int start();
  // Reads the clock into the stop time: 0 or the clock's error.
  int stop();
  // Whole seconds from the start to now: floor of the elapsed microseconds / 10^6; 0 when the
  // clock cannot be read or now lies before the start. The stop time is not used.
  int64_t getElapsedSec() const;
  // Started and not stopped.
  bool isRunning() const { return m_start.sec != 0 && m_stop.sec == 0; }

 private:
  ObrTimeval m_start{0, 0};
  ObrTimeval m_stop{0, 0};
};

}  // namespace obr
