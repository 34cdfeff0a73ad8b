/*
 * Tests the simulated device layer in platform::devices: the USB, disk and system control calls,
 * failures injected into them, and the mount table kept by nmount and unmount. Each test drives
 * the calls as a caller would and then checks three things: the return value with errno, the
 * device state read through Get, and the call record read through Calls. Mounts are checked
 * against device files written under the fixture's temporary root. A mount fails with ENOENT until
 * the device file exists there.
 */
#include "platform/devices.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace {

using platform::devices::Call;

class DevicesTest : public ::testing::Test {
 protected:
  // Reset runs on both sides so that whatever one test leaves in the shared device state cannot
  // reach the next test.
  void SetUp() override { platform::devices::Reset(); }
  void TearDown() override { platform::devices::Reset(); }

  // The length counts the terminating NUL, so "ufs" gives an iovec of 4 bytes.
  static iovec Text(const char* s) { return iovec{const_cast<char*>(s), std::strlen(s) + 1}; }

  // nmount takes name/value pairs, each name iovec followed by its value: fstype, then fspath (the
  // mount point), then from (the device).
  static int Mount(const char* fstype, const char* point, const char* device, int flags) {
    iovec iov[6] = {Text("fstype"), Text(fstype), Text("fspath"),
                    Text(point),    Text("from"), Text(device)};
    return platform::nmount(iov, 6, flags);
  }

  // Device files such as the one the mount test needs are written here with WriteFile, and
  // ProbeDevice and nmount find them under this root.
  quvtest::TempRoot root_;
};

TEST_F(DevicesTest, UsbCallsSetAndReadThePortsState) {
  quvtest::LogCapture log;
  // Sets the hdd port's mode to 1. The get below starts from 7, so a get that wrote nothing would
  // fail the check.
  platform::YolUsbSetArg set{platform::kYolUsbPortHdd, 1};
  ASSERT_EQ(platform::yol_usb_ctrl(platform::kYolUsbSetMode, &set), 0);
  uint32_t value = 7;
  platform::YolUsbGetArg get{platform::kYolUsbPortHdd, &value};
  ASSERT_EQ(platform::yol_usb_ctrl(platform::kYolUsbGetMode, &get), 0);
  EXPECT_EQ(value, 1u);
  // The hdd port is index 1 of the usb array, as the log line "usb port 1 (hdd)" shows, and port 0
  // keeps its reset mode of 0.
  EXPECT_EQ(platform::devices::Get().usb[1].mode, 1u);
  EXPECT_EQ(platform::devices::Get().usb[0].mode, 0u);
  EXPECT_TRUE(log.Contains("[yoldev] usb port 1 (hdd): set mode 1\n"));
  // The get is recorded as well as the set, in the order they were made.
  EXPECT_EQ(platform::devices::Calls(),
            (std::vector<Call>{{"usb", platform::kYolUsbSetMode, 1, 1, ""},
                               {"usb", platform::kYolUsbGetMode, 1, 1, ""}}));
}

TEST_F(DevicesTest, BadArgumentsAreRefusedLikeSystemCalls) {
  platform::YolUsbSetArg bad_port{2, 1};
  platform::YolUsbSetArg bad_value{0, 5};
  uint32_t two = 2;
  // Each case must fail the way a system call does, returning -1 with errno set. A null argument
  // record gives EFAULT. An out-of-range port, value or operation gives EINVAL, and so does an
  // unmount where nothing is mounted.
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected_errno;
  } cases[] = {
      {"null usb record",
       [&] { return platform::yol_usb_ctrl(platform::kYolUsbSetPower, nullptr); }, EFAULT},
      {"usb port 2", [&] { return platform::yol_usb_ctrl(platform::kYolUsbSetPower, &bad_port); },
       EINVAL},
      {"usb value 5",
       [&] { return platform::yol_usb_ctrl(platform::kYolUsbSetStatus, &bad_value); }, EINVAL},
      {"usb op 9", [&] { return platform::yol_usb_ctrl(9, &bad_value); }, EINVAL},
      {"hdd power 2", [&] { return platform::yol_hdd_ctrl(platform::kYolHddSetPower, &two); },
       EINVAL},
      {"hdd op 5", [&] { return platform::yol_hdd_ctrl(5, &two); }, EINVAL},
      {"sys op 1", [&] { return platform::yol_sys_ctrl(1, nullptr); }, EINVAL},
      {"sys null record", [&] { return platform::yol_sys_ctrl(0, nullptr); }, EFAULT},
      {"unmount of nothing", [&] { return platform::unmount("/user", 0); }, EINVAL},
  };
  for (const auto& c : cases) {
    // Cleared first, so that an errno left by an earlier case cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, c.expected_errno) << c.what;
  }
  // None of the refused calls moved any of these fields from their reset value of 0.
  platform::devices::State s = platform::devices::Get();
  EXPECT_EQ(s.hdd_power, 0u);
  EXPECT_EQ(s.usb[0].status, 0u);
  EXPECT_EQ(s.usb[0].power, 0u);
}

TEST_F(DevicesTest, InjectedFailuresHitTheChosenOperationOnly) {
  // Fails the next 2 set-status calls on "usb" with EIO. Other operations on the same port are not
  // affected.
  platform::devices::InjectFailure("usb", platform::kYolUsbSetStatus, EIO, 2);
  // The external port is index 0 of the usb array, as the state checks below read it.
  platform::YolUsbSetArg on{platform::kYolUsbPortExternal, 1};
  EXPECT_EQ(platform::yol_usb_ctrl(platform::kYolUsbSetPower, &on), 0);
  EXPECT_EQ(platform::yol_usb_ctrl(platform::kYolUsbSetStatus, &on), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(platform::yol_usb_ctrl(platform::kYolUsbSetStatus, &on), -1);
  // The third set-status succeeds, because the injected count of 2 has been used up.
  EXPECT_EQ(platform::yol_usb_ctrl(platform::kYolUsbSetStatus, &on), 0);
  // Failed calls are recorded too: the power set, two status sets with EIO, then the successful
  // status set with error 0.
  auto calls = platform::devices::Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].error, EIO);
  EXPECT_EQ(calls[2].error, EIO);
  EXPECT_EQ(calls[3].error, 0);
  // The failed calls changed nothing; the last one did.
  EXPECT_EQ(platform::devices::Get().usb[0].status, 1u);
  EXPECT_EQ(platform::devices::Get().usb[0].power, 1u);
}

TEST_F(DevicesTest, HddPowerSmartAndPowerInformation) {
  uint32_t on = 1;
  ASSERT_EQ(platform::yol_hdd_ctrl(platform::kYolHddSetPower, &on), 0);
  // The SMART request takes no argument record; it is counted in smart_saves.
  ASSERT_EQ(platform::yol_hdd_ctrl(platform::kYolHddReqSmart, nullptr), 0);
  platform::devices::State s = platform::devices::Get();
  EXPECT_EQ(s.hdd_power, 1u);
  EXPECT_EQ(s.smart_saves, 1);
  // power_info is written straight into the state with Set and then read back through the system
  // call into a zeroed buffer. The check shows that all 9 bytes come through unchanged.
  const uint8_t info[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::memcpy(s.power_info, info, sizeof info);
  platform::devices::Set(s);
  uint8_t out[9] = {};
  platform::YolSysPowerInfoArg arg{out};
  ASSERT_EQ(platform::yol_sys_ctrl(platform::kYolSysGetPowerInfo, &arg), 0);
  EXPECT_EQ(std::memcmp(out, info, sizeof out), 0);
}

TEST_F(DevicesTest, MountNeedsTheDeviceUnderTheRootAndAFreePoint) {
  quvtest::LogCapture log;
  // The device file has not been written yet, so the mount fails with ENOENT and ProbeDevice
  // agrees.
  EXPECT_EQ(Mount("ufs", "/user", "/dev/da0x13.crypt", 1), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(platform::devices::ProbeDevice("/dev/da0x13.crypt"));
  root_.WriteFile("/dev/da0x13.crypt", "");
  EXPECT_TRUE(platform::devices::ProbeDevice("/dev/da0x13.crypt"));
  ASSERT_EQ(Mount("ufs", "/user", "/dev/da0x13.crypt", 1), 0);
  // A second mount on a point already in use is EBUSY and adds no entry.
  EXPECT_EQ(Mount("ufs", "/user", "/dev/da0x13.crypt", 1), -1);
  EXPECT_EQ(errno, EBUSY);
  auto mounts = platform::devices::Mounts();
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].fstype, "ufs");
  EXPECT_EQ(mounts[0].mount_point, "/user");
  EXPECT_EQ(mounts[0].device, "/dev/da0x13.crypt");
  EXPECT_EQ(mounts[0].flags, 1);
  // The log line prints the flags in hex, so flags 1 appear as 0x1.
  EXPECT_TRUE(log.Contains("[yoldev] mount /dev/da0x13.crypt on /user (ufs, flags 0x1)\n"));
  ASSERT_EQ(platform::unmount("/user", 0), 0);
  EXPECT_TRUE(platform::devices::Mounts().empty());
  // Once the point is free again, unmounting it is EINVAL, the same as in the refused-arguments
  // case.
  EXPECT_EQ(platform::unmount("/user", 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(DevicesTest, MountWithoutItsOptionsIsInvalid) {
  root_.WriteFile("/dev/x", "");
  iovec iov[4] = {Text("fstype"), Text("ufs"), Text("from"), Text("/dev/x")};
  // The device exists but fspath is missing, so the mount is EINVAL and the table stays empty.
  EXPECT_EQ(platform::nmount(iov, 4, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(platform::devices::Mounts().empty());
}

}  // namespace
