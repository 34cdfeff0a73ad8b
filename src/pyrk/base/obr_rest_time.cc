/*
 * Computes a transfer's rate and remaining time from the positions that run records against ticks
 * of the given counter. start must come before run, and the estimates read the state that run
 * recorded last.
 */
#include "pyrk/base/obr_rest_time.h"

#include "pyrk/base/obr_ut.h"

namespace obr {

ObrRestTime::Counter ObrRestTime::TscCounter() {
  return Counter{&ObrUT::readTsc, &ObrUT::getTscFrequency};
}

void ObrRestTime::clean() {
  // Every field except the counter source goes back to zero.
  m_total = m_position = m_startPosition = m_moved = 0;
  m_startCounter = m_currentCounter = m_reportCounter = m_reportInterval = 0;
}

void ObrRestTime::start(uint64_t total, uint64_t startPosition, uint64_t, uint64_t interval) {
  clean();
  m_total = total;
  m_startPosition = startPosition;
  m_reportInterval = interval;
  // The report clock starts at the start tick, so the first report comes once the interval has
  // passed after start.
  m_startCounter = m_reportCounter = m_counter.read();
}

bool ObrRestTime::run(uint64_t position) {
  uint64_t now = m_counter.read();
  m_currentCounter = now;
  m_position = position;
  m_moved = position - m_startPosition;
  // This is an unsigned tick difference, and a report needs strictly more ticks than the interval.
  if (now - m_reportCounter > m_reportInterval) {
    m_reportCounter = now;
    return true;
  }
  return false;
}

bool ObrRestTime::Unknown() const {
  return !isAvailableContentLength(m_total) || !isAvailableContentLength(m_moved) ||
         m_currentCounter == m_startCounter;
}

uint64_t ObrRestTime::getByteSec() const {
  if (Unknown()) return 0;
  double frequency = double(m_counter.frequency());
  if (frequency <= 0) return 0;
  // Example: 1,000,000 bytes over 2,000,000 ticks at 1,000,000 ticks a second is 2 seconds, a rate
  // of 500,000 bytes a second.
  double seconds = double(m_currentCounter - m_startCounter) / frequency;
  double rate = double(m_moved) / seconds;
  // Above 2^64 the conversion would be undefined.
  if (rate >= 18446744073709551616.0) return ~uint64_t(0);
  return uint64_t(rate);
}

uint32_t ObrRestTime::getRestSec() const {
  if (Unknown()) return 0xFFFFFFFFu;
  uint64_t rate = getByteSec();
  if (rate == 0) return 0xFFFFFFFFu;
  // With a total of 3,000,000, a position of 1,000,000 and that rate, 2,000,000 / 500,000 gives 4
  // seconds.
  return uint32_t((m_total - m_position) / rate);
}

}  // namespace obr
