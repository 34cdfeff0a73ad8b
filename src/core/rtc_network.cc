// The network time: the hardware clock corrected by the offset that the settings hold. The
// offset is read once and kept for the life of the process.
#include <atomic>
#include <cerrno>

#include "core/quv_rtc.h"
#include "core/settings_access.h"
#include "platform/errno.h"
#include "platform/log.h"
#include "platform/rtc.h"

namespace {

constexpr int32_t kOffsetMissing = 6;
constexpr const char kOperation[] = "quvRtcGetCurrentNetworkTick";

// Filled without a lock: two first readers store the same value.
std::atomic<bool> g_offset_loaded{false};
std::atomic<int64_t> g_offset_seconds{0};

}  // namespace

void quvRtcClearNetworkOffsetCache() {
  g_offset_loaded = false;
}

int32_t quvRtcGetRegDateNetworkOffset(int64_t* offset_seconds) {
  if (g_offset_loaded.load()) {
    *offset_seconds = g_offset_seconds.load();
    return 0;
  }
  int64_t value = 0;
  if (quv::settings_access::GetBin(QUV_RTC_REG_NETWORK_OFFSET, &value, sizeof(value)) != 0) {
    g_offset_loaded = false;
    return kOffsetMissing;
  }
  g_offset_seconds = value;
  g_offset_loaded = true;
  *offset_seconds = value;
  return 0;
}

int32_t quvRtcGetCurrentNetworkTick(QuvRtcTick* out) {
  if (out == nullptr) return QUV_RTC_KERNEL_ERROR_EINVAL;
  platform::YolRtcTime hw{};
  uint8_t status = 0;
  int rc = platform::yol_rtc_get_time(&hw, &status);
  if (rc != 0 || (status & platform::kYolRtcStatusValid) == 0) {
    int error = rc != 0 ? platform::FromLinuxErrno(errno) : 0;
    platform::Printf("[RTC] ERR: %s yol_rtc_get_time() Fail ret=0x%x status=0x%x\n", kOperation,
                     unsigned(rc), unsigned(status));
    return rc != 0 ? QUV_RTC_KERNEL_ERROR_BASE + error : QUV_RTC_ERROR_NO_VALID_TIME;
  }
  int64_t offset = 0;
  int32_t missing = quvRtcGetRegDateNetworkOffset(&offset);
  if (missing != 0) {
    platform::Printf("[RTC] ERR: %s quvRtcGetRegDateNetworkOffset() Fail :%d\n", kOperation,
                     missing);
    return QUV_RTC_KERNEL_ERROR_ENXIO;
  }
  if (offset == QUV_RTC_NETWORK_OFFSET_UNSET) {
    platform::Printf("[RTC] ERR: %s registry network time offset is invalid (offset=0x%llx)\n",
                     kOperation, static_cast<unsigned long long>(offset));
    return QUV_RTC_KERNEL_ERROR_EIO;
  }
  // Unsigned arithmetic: a hostile offset wraps instead of overflowing.
  uint64_t seconds = uint64_t(hw.sec) + uint64_t(offset);
  *out = seconds * 1000000ULL + hw.nsec / 1000 + QUV_RTC_TICK_1970;
  return 0;
}
