/*
 * Averages one transfer's rate in kbit/s over whole timed seconds; both report calls take a rate
 * and discard it.
 */
#include "pyrk/acts/obr_system_logger.h"

namespace obr {

void ObrSystemLogger::Bandwidth::StartLog() {
  m_bytes = 0;
  m_timer.start();
}

void ObrSystemLogger::Bandwidth::EndLog() {
  m_timer.stop();
}

uint32_t ObrSystemLogger::Bandwidth::GetKbps() const {
  int64_t seconds = m_timer.getElapsedSec();
  if (m_bytes == 0 || seconds <= 0) return 0;
  // For example, 3,000,000 bytes over 4 s gives 24,000,000 / 4 / 1000 = 6000.
  return uint32_t(m_bytes * 8 / uint64_t(seconds) / 1000);
}

int ObrSystemLogger::ReportBandwidthDownloadData(int) {
  return 0;
}

int ObrSystemLogger::ReportBandwidthUploadData(int) {
  return 0;
}

}  // namespace obr
