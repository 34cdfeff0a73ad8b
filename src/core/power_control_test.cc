/*
 * Tests PowerControl against a recording device layer that logs each call, keeps the list of
 * mounts and can inject a failure. The registry, which holds the settings Init and ReportStatus
 * read, is rewritten and restarted wherever a case needs new settings, and the log is captured so
 * the exact messages can be checked. SetUp resets the devices, empties the process-wide module
 * table, creates the two encrypted device files the mounts use and starts an empty registry. The
 * cases cover the USB setting at start, the reference counting that mounts and unmounts the disk,
 * the name limits, the status report and a failing unmount.
 */
#include "core/power_control.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/quv_rtc.h"
#include "core/regmgr_format.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

// Same key Init reads; a non-zero value switches the USB power on.
constexpr uint32_t kRegUsbPower = 0xC6FFA0F0;
// The key ReportStatus reads its time-zone index from.
constexpr uint32_t kRegTimeZone = 0x226D2DC4;

class PowerControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::devices::Reset();
    // The table is process-wide and names stay for good: each test starts from an empty one.
    for (PowerControl::ModuleEntry& entry : PowerControl::gModuleTable) {
      std::memset(entry.name, 0, sizeof entry.name);
      entry.refCount = 0;
    }
    PowerControl::gIsUSBCharging = false;
    // Mounting /user and /yol_user goes through these device files, so they must exist before any
    // acquire.
    root_.WriteFile("/dev/da0x13.crypt", "");
    root_.WriteFile("/dev/da0x14.crypt", "");
    Registry({});
  }
  void TearDown() override { platform::devices::Reset(); }

  void Registry(std::vector<quvtools::RegEntry> entries) {
    quvtools::RegImage image;
    image.entries = std::move(entries);
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    // Restarting the registry module makes it read the image just written.
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
  }
  // An op of -1 counts every call to the device, whatever its operation.
  static int Count(const std::string& device, int op = -1) {
    int n = 0;
    for (const platform::devices::Call& c : platform::devices::Calls())
      n += c.device == device && (op < 0 || c.op == op);
    return n;
  }
  static std::vector<std::string> MountPoints() {
    std::vector<std::string> points;
    for (const auto& m : platform::devices::Mounts()) points.push_back(m.mount_point);
    return points;
  }
  std::vector<std::string> StatusLines() {
    log_.Clear();
    PowerControl::ReportStatus();
    std::vector<std::string> lines;
    for (const std::string& line : log_.Lines())
      if (line.rfind("[QuvPowerControl]", 0) == 0) lines.push_back(line);
    return lines;
  }

  quvtest::TempRoot root_;
  quvtest::LogCapture log_;
};

TEST_F(PowerControlTest, UsbPowerAtStart) {
  // No setting: no USB call at all, and the report says "off".
  ASSERT_EQ(PowerControl::Init(), 0);
  EXPECT_EQ(Count("usb", platform::kYolUsbSetPower), 0);
  EXPECT_EQ(StatusLines().at(1), "[QuvPowerControl]  USB Charging: off");

  Registry({quvtools::IntEntry(kRegUsbPower, 1)});
  ASSERT_EQ(PowerControl::Init(), 0);
  EXPECT_EQ(platform::devices::Get().usb[0].power, 1u);
  EXPECT_EQ(StatusLines().at(1), "[QuvPowerControl]  USB Charging: on");

  Registry({quvtools::IntEntry(kRegUsbPower, 0)});
  ASSERT_EQ(PowerControl::Init(), 0);
  EXPECT_EQ(platform::devices::Get().usb[0].power, 0u);

  // A refused switch is logged; the charging flag stays as it was.
  PowerControl::gIsUSBCharging = false;
  Registry({quvtools::IntEntry(kRegUsbPower, 1)});
  // The injected EIO fails the switch; the logged code is 0x80020005, and Init still returns 0.
  platform::devices::InjectFailure("usb", platform::kYolUsbSetPower, EIO);
  log_.Clear();
  ASSERT_EQ(PowerControl::Init(), 0);
  EXPECT_TRUE(log_.Contains(
      "[QuvPowerControl] quvKernelSetPowerMode(QUV_KERNEL_POWER_SEL_USB, QUV_KERNEL_POWER_MODE_ON "
      "failed. ret = 0x80020005\n"));
  EXPECT_FALSE(PowerControl::gIsUSBCharging);
  EXPECT_EQ(PowerControl::Term(), 0);
}

TEST_F(PowerControlTest, FirstAcquireMountsLastReleaseUnmounts) {
  EXPECT_EQ(PowerControl::AcquireHDD("A"), 1);
  // The second acquire by the same name only raises its count. The disk is powered and mounted
  // once, by the first reference.
  EXPECT_EQ(PowerControl::AcquireHDD("A"), 2);
  EXPECT_EQ(platform::devices::Get().hdd_power, 1u);
  EXPECT_EQ(Count("hdd", platform::kYolHddSetPower), 1);
  EXPECT_EQ(Count("mount"), 2);
  EXPECT_EQ(MountPoints(), (std::vector<std::string>{"/user", "/yol_user"}));
  // The first mount is /user, read-only, on the 0x13 device; /yol_user, the second, is writable.
  EXPECT_EQ(platform::devices::Mounts().at(0).flags, 1);  // read-only
  EXPECT_EQ(platform::devices::Mounts().at(0).device, "/dev/da0x13.crypt");
  EXPECT_EQ(platform::devices::Mounts().at(1).flags, 0);
  EXPECT_EQ(PowerControl::get_sum_of_ref_count(), 2);

  EXPECT_EQ(PowerControl::ReleaseHDD("A"), 1);
  // A count of 1 still holds the disk, so nothing is unmounted.
  EXPECT_EQ(Count("unmount"), 0);
  EXPECT_EQ(PowerControl::ReleaseHDD("A"), 0);
  EXPECT_EQ(Count("unmount"), 2);
  EXPECT_TRUE(MountPoints().empty());
  EXPECT_EQ(platform::devices::Get().hdd_power, 0u);

  size_t calls = platform::devices::Calls().size();
  // Releasing at count 0 is refused before any device call, so the call count is unchanged.
  EXPECT_EQ(PowerControl::ReleaseHDD("A"), -1);
  EXPECT_EQ(platform::devices::Calls().size(), calls);
  EXPECT_EQ(PowerControl::ReleaseHDD("never"), -1);
  EXPECT_EQ(PowerControl::ReleaseHDD(nullptr), -1);
  EXPECT_EQ(PowerControl::ReleaseHDD(""), -1);
  EXPECT_EQ(PowerControl::AcquireHDD(nullptr), -1);
  EXPECT_EQ(PowerControl::AcquireHDD(""), -1);
}

TEST_F(PowerControlTest, NamesAndTheTableLimit) {
  const std::string base(31, 'n');
  EXPECT_EQ(PowerControl::AcquireHDD((base + "first").c_str()), 1);
  // Names are compared on their first 31 characters, so the second name shares entry 0 and raises
  // its count to 2, leaving entry 1 empty.
  EXPECT_EQ(PowerControl::AcquireHDD((base + "second").c_str()), 2);  // same first 31
  EXPECT_EQ(std::strlen(PowerControl::gModuleTable[0].name), 31u);
  EXPECT_EQ(PowerControl::gModuleTable[1].name[0], '\0');

  // With entry 0 taken, these 63 names fill all 64 entries.
  for (int i = 1; i < PowerControl::kModuleCount; ++i)
    ASSERT_EQ(PowerControl::AcquireHDD(("module" + std::to_string(i)).c_str()), 1) << i;
  EXPECT_EQ(PowerControl::AcquireHDD("the 65th"), -1);
  EXPECT_EQ(PowerControl::ReleaseHDD("the 65th"), -1);
  // A name keeps its entry after its count returns to 0.
  EXPECT_EQ(PowerControl::ReleaseHDD("module5"), 0);
  EXPECT_EQ(PowerControl::AcquireHDD("the 65th"), -1);
  EXPECT_EQ(PowerControl::AcquireHDD("module5"), 1);
  // Other modules held the disk when module5 dropped to 0, so the total never reached 0 and the
  // disk was never unmounted or mounted again.
  EXPECT_EQ(Count("mount"), 2);  // the disk was held throughout
}

TEST_F(PowerControlTest, StatusReport) {
  // Zone index 3 formats the time with a -0900 offset.
  Registry({quvtools::IntEntry(kRegTimeZone, 3)});  // -540 minutes
  platform::clock::SetScale(1e-9);
  platform::clock::SetRealtimeUs(1372636800000000);  // 2013-07-01 00:00:00 UTC
  EXPECT_EQ(StatusLines(), (std::vector<std::string>{
                               "[QuvPowerControl] Periodic Status Report: Sun, 30 Jun 2013 "
                               "15:00:00 -0900",
                               "[QuvPowerControl]  USB Charging: off",
                               "[QuvPowerControl]  HDD Mounting: off",
                           }));
  // B takes entry 0, A entry 1 and C entry 2. After its release, B's count is 0, so A is the first
  // entry listed.
  ASSERT_EQ(PowerControl::AcquireHDD("B"), 1);
  ASSERT_EQ(PowerControl::AcquireHDD("A"), 1);
  ASSERT_EQ(PowerControl::AcquireHDD("A"), 2);
  ASSERT_EQ(PowerControl::ReleaseHDD("B"), 0);
  ASSERT_EQ(PowerControl::AcquireHDD("C"), 1);
  // Only the first entry in table order that holds the disk is listed.
  std::vector<std::string> lines = StatusLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "[QuvPowerControl]  HDD Mounting: on");
  EXPECT_EQ(lines[3], "[QuvPowerControl]   module: A, refCount: 2");

  // A zone index outside the table formats in UTC.
  Registry({quvtools::IntEntry(kRegTimeZone, 500)});
  EXPECT_EQ(StatusLines().at(0),
            "[QuvPowerControl] Periodic Status Report: Mon, 01 Jul 2013 00:00:00 +0000");
}

TEST_F(PowerControlTest, UnmountWhenNoModuleHoldsTheDisk) {
  // Whatever was mounted before the daemon started goes when nobody holds the disk.
  ASSERT_EQ(PowerControl::AcquireHDD("A"), 1);
  EXPECT_EQ(PowerControl::UnmountHddIfPossible(), 0);
  EXPECT_EQ(Count("unmount"), 0);
  // Clearing the count directly leaves the mounts and power in place, as if something other than
  // an acquire had mounted the disk.
  PowerControl::gModuleTable[0].refCount = 0;  // as if the disk had been mounted by the system
  EXPECT_EQ(PowerControl::UnmountHddIfPossible(), 0);
  EXPECT_TRUE(MountPoints().empty());
  EXPECT_EQ(platform::devices::Get().hdd_power, 0u);
}

TEST_F(PowerControlTest, FailedUnmountKeepsTheDiskPowered) {
  ASSERT_EQ(PowerControl::AcquireHDD("A"), 1);
  // The injected EBUSY hits the /user unmount, as the log below shows; /yol_user still unmounts.
  platform::devices::InjectFailure("unmount", -1, EBUSY);
  log_.Clear();
  EXPECT_EQ(PowerControl::ReleaseHDD("A"), 0);  // the count changes regardless
  EXPECT_TRUE(
      log_.Contains("[QuvPowerControl] quvKernelUmount(\"/user\", 0) failed. ret = 0x80020010\n"));
  // /user is still mounted, so the disk stays powered.
  EXPECT_EQ(platform::devices::Get().hdd_power, 1u);
  EXPECT_EQ(MountPoints(), (std::vector<std::string>{"/user"}));

  // Still busy: the last failure (the point already unmounted) is returned, the power stays.
  platform::devices::InjectFailure("unmount", -1, EBUSY);
  // /user is busy again. /yol_user, already gone, answers with the EINVAL code, which is what gets
  // returned. The busy /user keeps the power on.
  EXPECT_EQ(PowerControl::UnmountHddIfPossible(), int32_t(0x80020016));
  EXPECT_EQ(platform::devices::Get().hdd_power, 1u);
  EXPECT_EQ(MountPoints(), (std::vector<std::string>{"/user"}));

  // Once the partitions are gone the disk is switched off; the second point was unmounted
  // already, which the unmount still reports.
  log_.Clear();
  // /user now unmounts. The EINVAL from /yol_user does not count as still mounted, so the disk is
  // switched off, but that code is still the result.
  EXPECT_EQ(PowerControl::UnmountHddIfPossible(), int32_t(0x80020016));
  EXPECT_TRUE(log_.Contains("quvKernelUmount(\"/yol_user\", 0) failed. ret = 0x80020016"));
  EXPECT_EQ(platform::devices::Get().hdd_power, 0u);
  EXPECT_TRUE(MountPoints().empty());
}

}  // namespace
