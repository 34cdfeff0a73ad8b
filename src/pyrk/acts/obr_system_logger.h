// The average rate of one transfer, and where the service would report such rates (nowhere in
// this system). A Bandwidth belongs to the act that uses it, on that act's worker thread.
#pragma once

#include <cstdint>

#include "pyrk/base/obr_timer.h"

namespace obr {

class ObrSystemLogger {
 public:
  class Bandwidth {
   public:
    Bandwidth() = default;

    // Clears the byte count and starts the timer.
    void StartLog();
    void TransferLog(uint64_t bytes) { m_bytes += bytes; }
    void EndLog();
    // kbit/s over the whole seconds since StartLog: bytes x 8 / seconds / 1000, each division
    // truncating; 0 without bytes or before a whole second has passed.
    uint32_t GetKbps() const;

   private:
    ObrTimer m_timer;
    uint64_t m_bytes = 0;
  };

  // Nothing is recorded or sent: 0.
  static int ReportBandwidthDownloadData(int kbps);
  static int ReportBandwidthUploadData(int kbps);
};

}  // namespace obr
