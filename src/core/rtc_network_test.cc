/*
 * Tests quvRtcGetCurrentNetworkTick against a fake hardware clock frozen at kHwUs and a registry
 * that Registry writes fresh into a temporary root, with the offset key stored only when one is
 * given. SetUp and TearDown reset the fake clock and clear the cached offset, because a read
 * offset is kept for the life of the process. For the same reason, a test that rewrites the
 * registry must clear the cache itself, or the earlier value stays. Results are checked as RFC
 * 3339 text, failures by their codes, by the untouched 77 in the output and by the captured log
 * lines.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/quv_regmgr.h"
#include "core/quv_rtc.h"
#include "core/regmgr_format.h"
#include "platform/clock.h"
#include "platform/errno.h"
#include "platform/rtc.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

constexpr int64_t kHwUs = 1372636800500000;  // 2013-07-01 00:00:00.5 UTC

class NetworkTick : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::clock::SetScale(1e-9);  // the clocks stand still
    platform::hwclock::Reset();
    platform::hwclock::SetUs(kHwUs);
    // Without clearing, an offset cached by an earlier test would still be in use here.
    quvRtcClearNetworkOffsetCache();
  }
  void TearDown() override {
    platform::hwclock::Reset();
    quvRtcClearNetworkOffsetCache();
  }
  // Starts the registry with the offset key holding `offset`, or without the key.
  void Registry(const int64_t* offset) {
    quvtools::RegImage image;
    image.entries.push_back(quvtools::IntEntry(0x226D2DC4, 3));
    if (offset != nullptr) {
      // The eight bytes of the int64_t go in as they sit in memory, the form the offset is read
      // back into.
      std::string bytes(reinterpret_cast<const char*>(offset), sizeof(*offset));
      image.entries.push_back(quvtools::BinEntry(QUV_RTC_REG_NETWORK_OFFSET, bytes));
    }
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
  }
  std::string Text(QuvRtcTick t) {
    char buf[32];
    EXPECT_EQ(quvRtcFormatRFC3339(buf, &t, 0), 0);
    return buf;
  }

  quvtest::TempRoot root_;
  quvtest::LogCapture log_;
};

TEST_F(NetworkTick, HardwareClockPlusTheOffset) {
  struct Case {
    int64_t offset;
    const char* text;
  } cases[] = {{3600, "2013-07-01T01:00:00.50Z"},
               {-86400, "2013-06-30T00:00:00.50Z"},
               {0, "2013-07-01T00:00:00.50Z"}};
  for (const Case& c : cases) {
    // Each case clears the cache, otherwise the first offset read would be kept for all three
    // cases.
    quvRtcClearNetworkOffsetCache();
    Registry(&c.offset);
    QuvRtcTick t = 0;
    ASSERT_EQ(quvRtcGetCurrentNetworkTick(&t), 0);
    EXPECT_EQ(Text(t), c.text);
  }
  // Setting the daemon's wall clock does not move the hardware clock.
  platform::clock::SetRealtimeUs(0);
  QuvRtcTick t = 0;
  ASSERT_EQ(quvRtcGetCurrentNetworkTick(&t), 0);
  EXPECT_EQ(Text(t), "2013-07-01T00:00:00.50Z");
  EXPECT_EQ(quvRtcGetCurrentNetworkTick(nullptr), QUV_RTC_KERNEL_ERROR_EINVAL);
}

TEST_F(NetworkTick, HardwareClockFailures) {
  const int64_t offset = 0;
  Registry(&offset);
  // 77 shows whether a failing call wrote the output.
  QuvRtcTick t = 77;
  platform::hwclock::SetValid(false);
  EXPECT_EQ(quvRtcGetCurrentNetworkTick(&t), QUV_RTC_ERROR_NO_VALID_TIME);
  EXPECT_TRUE(log_.Contains(
      "[RTC] ERR: quvRtcGetCurrentNetworkTick yol_rtc_get_time() Fail ret=0x0 status=0x0\n"));
  platform::hwclock::SetValid(true);

  // The injected failure makes the read return nonzero, which the log prints as 0xffffffff; the
  // code is the kernel base plus the mapped errno value.
  platform::hwclock::InjectFailure(ETIMEDOUT);
  EXPECT_EQ(quvRtcGetCurrentNetworkTick(&t), QUV_RTC_KERNEL_ERROR_BASE + platform::kETIMEDOUT);
  EXPECT_TRUE(log_.Contains("yol_rtc_get_time() Fail ret=0xffffffff"));
  EXPECT_EQ(t, 77u);
  // After the injected failure, the next read is expected to succeed again.
  ASSERT_EQ(quvRtcGetCurrentNetworkTick(&t), 0);
}

TEST_F(NetworkTick, MissingOffsetIsReadAgainNextTimeThenKept) {
  Registry(nullptr);
  QuvRtcTick t = 77;
  // A missing key gives ENXIO with nothing written, and nothing is cached, so the next call reads
  // the settings again.
  EXPECT_EQ(quvRtcGetCurrentNetworkTick(&t), QUV_RTC_KERNEL_ERROR_ENXIO);
  EXPECT_TRUE(log_.Contains(
      "[RTC] ERR: quvRtcGetCurrentNetworkTick quvRtcGetRegDateNetworkOffset() Fail :6\n"));
  EXPECT_EQ(t, 77u);
  int64_t offset = 0;
  EXPECT_EQ(quvRtcGetRegDateNetworkOffset(&offset), 6);

  const int64_t hour = 3600;
  Registry(&hour);
  ASSERT_EQ(quvRtcGetCurrentNetworkTick(&t), 0);
  EXPECT_EQ(Text(t), "2013-07-01T01:00:00.50Z");

  // Once read, the value stays for the life of the process.
  const int64_t day = 86400;
  // Once 3600 is cached, a new value or a removed key is not seen until the cache is cleared.
  Registry(&day);
  ASSERT_EQ(quvRtcGetCurrentNetworkTick(&t), 0);
  EXPECT_EQ(Text(t), "2013-07-01T01:00:00.50Z");
  Registry(nullptr);
  ASSERT_EQ(quvRtcGetRegDateNetworkOffset(&offset), 0);
  EXPECT_EQ(offset, 3600);
}

TEST_F(NetworkTick, UnsetOffset) {
  const int64_t unset = QUV_RTC_NETWORK_OFFSET_UNSET;
  Registry(&unset);
  QuvRtcTick t = 77;
  // The unset value is cached like a real one, so both calls fail the same way and leave 77.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(quvRtcGetCurrentNetworkTick(&t), QUV_RTC_KERNEL_ERROR_EIO);
    EXPECT_EQ(t, 77u);
  }
  // Every call says so: the unset value is cached like any other.
  const std::string line =
      "[RTC] ERR: quvRtcGetCurrentNetworkTick registry network time offset is invalid "
      "(offset=0x7fffffffffffffff)\n";
  std::string text = log_.Text();
  size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos);
  // Searching again past the first match shows the line was logged once per call.
  EXPECT_NE(text.find(line, first + 1), std::string::npos);
}

}  // namespace
