/*
 * Stamps start and stop times from the wall clock through ObrUT::getTimeofday and measures elapsed
 * seconds against the start stamp.
 */
#include "pyrk/base/obr_timer.h"

namespace obr {

int ObrTimer::start() {
  m_stop = ObrTimeval{0, 0};
  return ObrUT::getTimeofday(m_start);
}

int ObrTimer::stop() {
  return ObrUT::getTimeofday(m_stop);
}

int64_t ObrTimer::getElapsedSec() const {
  ObrTimeval now;
  if (ObrUT::getTimeofday(now) != 0) return 0;
  // From 10.900000 s to 12.100000 s the difference is 1,200,000 µs, which gives 1 second.
  int64_t elapsed_us = (now.sec - m_start.sec) * 1000000 + (now.usec - m_start.usec);
  return elapsed_us > 0 ? elapsed_us / 1000000 : 0;
}

}  // namespace obr
