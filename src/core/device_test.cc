/*
 * Tests the kernel-family device calls against the platform's simulated devices, reading back the
 * simulation's call log, mount list and state. The fixture resets the simulation before and after
 * each test and writes disk and USB modes straight into its state. Before each transition it
 * clears the call log and the captured log lines, so each case sees only its own calls. Expected
 * calls are built with the Call helpers in the order the code makes them: reads first, then the
 * step's calls. The mount tests drive the platform clock to count probes, and the shut-down tests
 * watch a boot recorder for the records a reboot leaves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_kernel.h"
#include "platform/boot.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/errno.h"
#include "tests/support/log_capture.h"
#include "tests/support/clock_drive.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using platform::devices::Call;

// The mapped codes the calls return for an invalid parameter, a fault and a time-out, written out
// so the tests check the values themselves.
constexpr int32_t kInvalid = int32_t(0x80020016);
constexpr int32_t kFault = int32_t(0x8002000E);
constexpr int32_t kTimedOut = int32_t(0x8002003C);

// Control calls as the call log shows them.
Call UsbGetStatus(uint32_t port, uint32_t answer) {
  // For reads, the fourth field is the answer the simulation gave; for the set helpers below, the
  // same field holds the value asked for.
  return {"usb", platform::kYolUsbGetStatus, port, answer, ""};
}
Call UsbGetMode(uint32_t port, uint32_t answer) {
  return {"usb", platform::kYolUsbGetMode, port, answer, ""};
}
Call UsbSetStatus(uint32_t port, uint32_t v) {
  return {"usb", platform::kYolUsbSetStatus, port, v, ""};
}
Call UsbSetMode(uint32_t port, uint32_t v) {
  return {"usb", platform::kYolUsbSetMode, port, v, ""};
}
Call UsbSetPower(uint32_t port, uint32_t v) {
  return {"usb", platform::kYolUsbSetPower, port, v, ""};
}
// Disk calls have no port and are logged with port 0.
Call HddSetPower(uint32_t v) {
  return {"hdd", platform::kYolHddSetPower, 0, v, ""};
}
Call HddSmart() {
  return {"hdd", platform::kYolHddReqSmart, 0, 0, ""};
}

class DeviceTest : public ::testing::Test {
 protected:
  // Resetting at both ends keeps injected failures and device state from passing from one test to
  // the next.
  void SetUp() override { platform::devices::Reset(); }
  void TearDown() override { platform::devices::Reset(); }

  // The hard disk in one of its three modes, as its connection reports it.
  static void SetDisk(int mode) {
    // Writes the state quvKernelGetPowerMode reads for the disk on port 1. Off is no power and
    // status 0, on is status 1 with mode 0, and suspended is status 1 with mode 1.
    platform::devices::State s = platform::devices::Get();
    s.hdd_power = mode == 0 ? 0 : 1;
    s.usb[1].status = mode == 0 ? 0 : 1;
    s.usb[1].mode = mode == 2 ? 1 : 0;
    platform::devices::Set(s);
  }
  // Status and power both take the mode, so the port's status read gives `mode` back.
  static void SetUsb(int mode) {
    platform::devices::State s = platform::devices::Get();
    s.usb[0].status = static_cast<uint32_t>(mode);
    s.usb[0].power = static_cast<uint32_t>(mode);
    platform::devices::Set(s);
  }
  // A power-mode change with a fresh call log and log capture.
  int32_t Transition(int selector, int mode) {
    platform::devices::ClearCalls();
    log_.Clear();
    return quvKernelSetPowerMode(selector, mode);
  }
  // Starts at -1, so a call that never writes the mode shows up as a mismatch.
  static int32_t DiskMode() {
    int32_t mode = -1;
    EXPECT_EQ(quvKernelGetPowerMode(QUV_KERNEL_POWER_SEL_HDD, &mode), 0);
    return mode;
  }

  // Device files are written under this root. A mount or probe finds a device only once its file
  // exists.
  quvtest::TempRoot root_;
  quvtest::LogCapture log_;
};

// Each case expects the two reads quvKernelGetPowerMode always makes, followed by the cell's
// calls. Refused cells show the reads alone.
TEST_F(DeviceTest, HardDiskTransitionTable) {
  const std::vector<Call> read_off = {UsbGetStatus(1, 0), UsbGetMode(1, 0)};
  const std::vector<Call> read_on = {UsbGetStatus(1, 1), UsbGetMode(1, 0)};
  const std::vector<Call> read_suspended = {UsbGetStatus(1, 1), UsbGetMode(1, 1)};
  auto with = [](std::vector<Call> a, std::vector<Call> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    int from;
    int to;
    int32_t rc;
    std::vector<Call> calls;
  } cases[] = {
      {0, 0, 0, read_off},
      {1, 0, 0, with(read_on, {HddSmart(), UsbSetStatus(1, 0), HddSetPower(0)})},
      {2, 0, kFault, read_suspended},
      {0, 1, 0, with(read_off, {HddSetPower(1), UsbSetStatus(1, 1)})},
      {1, 1, 0, read_on},
      {2, 1, 0, with(read_suspended, {UsbSetMode(1, 0)})},
      {0, 2, kFault, read_off},
      {1, 2, 0, with(read_on, {UsbSetMode(1, 1)})},
      {2, 2, 0, read_suspended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << " to " << c.to);
    SetDisk(c.from);
    EXPECT_EQ(Transition(QUV_KERNEL_POWER_SEL_HDD, c.to), c.rc);
    EXPECT_EQ(platform::devices::Calls(), c.calls);
    const bool refused = c.rc == kFault;
    EXPECT_EQ(log_.Contains("[pwrmgr] Error can not transition hdd power mode.\n"), refused);
    platform::devices::ClearCalls();
    // A refused change leaves the disk in its old mode, read back the same way the code under test
    // reads it.
    EXPECT_EQ(DiskMode(), refused ? c.from : c.to);
  }
  // Device state is not reset between cases, so the SMART counter totals the whole table. Only the
  // on-to-off cell requests a SMART save.
  EXPECT_EQ(platform::devices::Get().smart_saves, 1);
}

// Reading the USB mode takes a single status call, so every expected list starts with that read.
TEST_F(DeviceTest, UsbTransitionTable) {
  struct Case {
    int from;
    int to;
    int32_t rc;
    std::vector<Call> after_read;
  } cases[] = {
      {0, 0, 0, {UsbSetPower(0, 0)}},
      {1, 0, 0, {UsbSetStatus(0, 0), UsbSetPower(0, 0)}},
      {0, 1, 0, {UsbSetPower(0, 1), UsbSetStatus(0, 1)}},
      {1, 1, 0, {UsbSetPower(0, 1)}},
      {0, 2, kFault, {}},
      {1, 2, kFault, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << " to " << c.to);
    SetUsb(c.from);
    EXPECT_EQ(Transition(QUV_KERNEL_POWER_SEL_USB, c.to), c.rc);
    std::vector<Call> expected = {UsbGetStatus(0, static_cast<uint32_t>(c.from))};
    expected.insert(expected.end(), c.after_read.begin(), c.after_read.end());
    EXPECT_EQ(platform::devices::Calls(), expected);
    EXPECT_EQ(log_.Contains("[pwrmgr] Error can not transition usb power mode.\n"), c.rc == kFault);
    int32_t mode = -1;
    EXPECT_EQ(quvKernelGetPowerMode(QUV_KERNEL_POWER_SEL_USB, &mode), 0);
    EXPECT_EQ(mode, c.rc == 0 ? c.to : c.from);
  }
}

// The calls run while the array is built, all before the loop. The final check on the call log
// therefore covers every one of them. "(mode=3)" and "(mode=-1)" are matched as parts of the
// logged line.
TEST_F(DeviceTest, BadSelectorsAndModesAreRefusedBeforeAnyControlCall) {
  int32_t mode = 0;
  struct Case {
    int32_t rc;
    int32_t expected;
    const char* line;
  } cases[] = {
      {quvKernelSetPowerMode(2, 1), kInvalid, "[pwrmgr] Invalid parameter. (sel=2)\n"},
      {quvKernelSetPowerMode(-1, 0), kInvalid, "[pwrmgr] Invalid parameter. (sel=-1)\n"},
      {quvKernelSetPowerMode(QUV_KERNEL_POWER_SEL_HDD, 3), kInvalid, "(mode=3)"},
      {quvKernelSetPowerMode(QUV_KERNEL_POWER_SEL_USB, -1), kInvalid, "(mode=-1)"},
      {quvKernelGetPowerMode(5, &mode), kInvalid, "[pwrmgr] Invalid parameter. (sel=5)\n"},
      {quvKernelGetPowerMode(QUV_KERNEL_POWER_SEL_HDD, nullptr), kFault,
       "[pwrmgr] Invalid parameter. (pwrmode=null)\n"},
      {quvKernelGetPowerInfo(nullptr), kFault, "[pwrmgr] Invalid parameter. (info=null)\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rc, c.expected) << c.line;
    EXPECT_TRUE(log_.Contains(c.line)) << c.line;
  }
  EXPECT_TRUE(platform::devices::Calls().empty());
}

// The on-to-off step makes two reads, then the SMART request, then the failing status call. That
// gives four entries, the last carrying the injected error, and no power-off call after it.
TEST_F(DeviceTest, FailingControlCallEndsTheStepWhereItFailed) {
  SetDisk(1);
  platform::devices::InjectFailure("usb", platform::kYolUsbSetStatus, EIO);
  platform::devices::ClearCalls();
  EXPECT_EQ(quvKernelSetPowerMode(QUV_KERNEL_POWER_SEL_HDD, 0), int32_t(0x80020005));
  EXPECT_TRUE(log_.Contains("[pwrmgr] Error yol_usb_set_status. (errno=0x5)\n"));
  auto calls = platform::devices::Calls();
  ASSERT_EQ(calls.size(), 4u) << "no power-off after the failed status call";
  EXPECT_EQ(calls[3].error, EIO);
  // The SMART save happened, the disk still has power and still reads as on.
  EXPECT_EQ(platform::devices::Get().smart_saves, 1);
  EXPECT_EQ(platform::devices::Get().hdd_power, 1u);
  EXPECT_EQ(DiskMode(), 1);
}

TEST_F(DeviceTest, FailingReadsAreLoggedWithTheirResult) {
  struct Case {
    int selector;
    int op;
    const char* line;
  } cases[] = {
      {QUV_KERNEL_POWER_SEL_USB, platform::kYolUsbGetStatus,
       "[pwrmgr] Error yol_usb_get_status. (ret=0xffffffff, errno=0x10)\n"},
      {QUV_KERNEL_POWER_SEL_HDD, platform::kYolUsbGetMode,
       "[pwrmgr] Error yol_usb_get_mode. (ret=0xffffffff, errno=0x10)\n"},
  };
  for (const auto& c : cases) {
    platform::devices::InjectFailure("usb", c.op, EBUSY);
    int32_t mode = 9;
    EXPECT_EQ(quvKernelGetPowerMode(c.selector, &mode), int32_t(0x80020010));
    // The mode reads off because quvKernelGetPowerMode stores off before its first read. In the
    // disk case, the status read succeeded before the mode read failed.
    EXPECT_EQ(mode, 0);
    EXPECT_TRUE(log_.Contains(c.line)) << c.line;
    // A set-mode call fails the same way before any transition.
    platform::devices::InjectFailure("usb", c.op, EBUSY);
    EXPECT_EQ(quvKernelSetPowerMode(c.selector, 1), int32_t(0x80020010));
  }
}

TEST_F(DeviceTest, PowerInformationIsCopiedFieldByField) {
  platform::devices::State s = platform::devices::Get();
  // The first four bytes become `value` in host byte order, so the expectation of 0x12345678 holds
  // on a little-endian host. The five bytes after them are copied as they are.
  const uint8_t answer[9] = {0x78, 0x56, 0x34, 0x12, 1, 2, 3, 4, 5};
  std::memcpy(s.power_info, answer, sizeof answer);
  platform::devices::Set(s);
  QuvKernelPowerInfo info{};
  ASSERT_EQ(quvKernelGetPowerInfo(&info), 0);
  EXPECT_EQ(info.value, 0x12345678u);
  EXPECT_EQ(std::vector<uint8_t>(info.bytes, info.bytes + 5),
            (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  platform::devices::InjectFailure("sys", -1, EIO);
  EXPECT_EQ(quvKernelGetPowerInfo(&info), int32_t(0x80020005));
  EXPECT_TRUE(log_.Contains("[pwrmgr] Error yol_sys_get_power_info. (errno=0x5)\n"));
}

// ---------------------------------------------------------------------------------------------
// Mounts.

size_t Probes() {
  // Each probe the mount wait makes appears in the call log under the device name "probe".
  size_t n = 0;
  for (const auto& c : platform::devices::Calls()) n += c.device == "probe";
  return n;
}

// A time-out of 0 skips probing, so the mount goes straight to the platform with the file already
// written.
TEST_F(DeviceTest, MountWithTimeOutZeroDoesNotLookForTheDevice) {
  root_.WriteFile(QUV_KERNEL_MNT_PART_USER, "");
  QuvKernelMountWaitParam wait{0, 0};
  ASSERT_EQ(quvKernelMount("ufs", "/user", QUV_KERNEL_MNT_PART_USER, QUV_KERNEL_MNT_RDONLY, &wait),
            0);
  EXPECT_EQ(Probes(), 0u);
  auto mounts = platform::devices::Mounts();
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].mount_point, "/user");
  EXPECT_EQ(mounts[0].device, QUV_KERNEL_MNT_PART_USER);
  EXPECT_EQ(mounts[0].fstype, "ufs");
  EXPECT_EQ(mounts[0].flags, QUV_KERNEL_MNT_RDONLY);
  EXPECT_EQ(quvKernelUmount("/user", 0), 0);
  EXPECT_TRUE(platform::devices::Mounts().empty());
  // The point is no longer mounted, so a second unmount is refused.
  EXPECT_EQ(quvKernelUmount("/user", 0), kInvalid);
  // Without a wait and without the device, the mount's own error comes back.
  EXPECT_EQ(quvKernelMount("ufs", "/yol_user", QUV_KERNEL_MNT_PART_YOL_USER, 0, nullptr),
            int32_t(0x80020002));
}

TEST_F(DeviceTest, MountRefusesNullTexts) {
  const char* d = QUV_KERNEL_MNT_PART_USER;
  EXPECT_EQ(quvKernelMount(nullptr, "/user", d, 0, nullptr), kInvalid);
  EXPECT_EQ(quvKernelMount("ufs", nullptr, d, 0, nullptr), kInvalid);
  EXPECT_EQ(quvKernelMount("ufs", "/user", nullptr, 0, nullptr), kInvalid);
  // Each refused call logs one line.
  EXPECT_EQ(log_.Lines().size(), 3u);
  EXPECT_TRUE(log_.Contains("[mount] Invalid parameter. (null pointer)\n"));
  EXPECT_TRUE(platform::devices::Calls().empty());
}

TEST_F(DeviceTest, DeviceThatAppearsAfter250MsIsFoundOnTheFourthCheck) {
  platform::clock::SetScale(1e-9);  // daemon time moves only when the test advances it
  const int64_t start = platform::clock::MonotonicUs();
  const int64_t appears = start + 250'000;
  std::atomic<int32_t> result{1};
  std::atomic<bool> done{false};
  // Timed waiters that already exist are counted first, so the wait below notices only the mount
  // thread's own sleep.
  const int others = platform::clock::TimedWaiters();
  std::thread t([&] {
    QuvKernelMountWaitParam wait{30000, 0};
    result = quvKernelMount("ufs", "/user", QUV_KERNEL_MNT_PART_USER, 1, &wait);
    done = true;
  });
  // After each check the test lets the waiter settle into its 100 ms sleep, then moves the
  // clock to the end of that sleep, creating the device on the way when its time comes.
  int64_t now = start;
  bool created = false;
  for (size_t check = 1; check < 10; ++check) {
    // Polls in real time, up to 30 s, until the mount thread has made its check-th probe.
    for (int i = 0; i < 30000 && Probes() < check && !done; ++i) std::this_thread::sleep_for(1ms);
    // Stops once the mount has returned, or if no new timed waiter appears.
    if (done || !quvtest::WaitForTimedWaiter(others, done)) break;
    const int64_t next = now + 100'000;
    // Worked: the probes at 0, 100 and 200 ms find nothing. Moving from 200 to 300 ms crosses 250
    // ms, so the clock stops there and the device file is written. The clock then goes on to 300
    // ms, where the fourth probe finds the device.
    if (!created && next > appears) {
      platform::clock::Advance(appears - now);
      now = appears;
      root_.WriteFile(QUV_KERNEL_MNT_PART_USER, "");
      created = true;
    }
    platform::clock::Advance(next - now);
    now = next;
  }
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(Probes(), 4u) << "checks at 0, 100, 200 and 300 ms";
  EXPECT_EQ(platform::devices::Mounts().size(), 1u);
}

TEST_F(DeviceTest, DeviceThatNeverAppearsTimesOutAfterItsBudget) {
  platform::clock::SetScale(10000.0);  // 30 s of daemon time in a few milliseconds
  const int64_t start = platform::clock::MonotonicUs();
  QuvKernelMountWaitParam wait{30000, 0};
  EXPECT_EQ(quvKernelMount("ufs", "/user", QUV_KERNEL_MNT_PART_USER, 1, &wait), kTimedOut);
  // One probe at the start, plus one after each of the 300 sleeps that use up the 30,000,000 µs
  // budget.
  EXPECT_EQ(Probes(), 301u);
  EXPECT_GE(platform::clock::MonotonicUs() - start, 30'000'000);
  EXPECT_TRUE(platform::devices::Mounts().empty());
  // A negative time-out has no budget: one check, then the time-out.
  platform::devices::ClearCalls();
  // -5 is nonzero, so the wait runs, but its budget of -5000 µs is already below 1 after the first
  // probe.
  wait.timeout = -5;
  EXPECT_EQ(quvKernelMount("ufs", "/user", QUV_KERNEL_MNT_PART_USER, 1, &wait), kTimedOut);
  EXPECT_EQ(Probes(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Shut-down.

TEST_F(DeviceTest, ShutdownRequestsCausesAndFlags) {
  struct Case {
    int request;
    int cause;
    const char* line;
    platform::boot::Record record;
  } cases[] = {
      {0, 0, "[yol shutdown] power-off YOL.\n", {0, 0, 0x4008}},
      {1, 0, "[yol shutdown] boot MainSoC. (request by none)\n", {1, 0, 0x08004000}},
      {1, 1, "[yol shutdown] boot MainSoC. (request by lonvo)\n", {1, 1, 0x08004080}},
      {1, 2, "[yol shutdown] boot MainSoC. (request by companion app)\n", {1, 2, 0x08004100}},
      {2, 0, "[yol shutdown] reboot YOL.\n", {2, 0, 0}},
  };
  for (const auto& c : cases) {
    // A recorder per case, so each case sees only its own boot record.
    platform::boot::Recorder recorder;
    log_.Clear();
    EXPECT_EQ(quvKernelShutdown(c.request, c.cause), 0);
    EXPECT_EQ(recorder.Records(), std::vector<platform::boot::Record>{c.record});
    EXPECT_TRUE(log_.Contains(c.line)) << c.line;
    // A successful shut-down logs no error line.
    EXPECT_FALSE(log_.Contains("Error")) << c.line;
  }
}

// The refused pairs are an unknown cause, a cause given with power-off or reboot, and unknown
// requests. The "howto" in each line is the request value.
TEST_F(DeviceTest, InvalidShutdownCombinationsAreRefusedWithNoBootRecord) {
  platform::boot::Recorder recorder;
  struct Case {
    int request;
    int cause;
    const char* line;
  } cases[] = {
      {1, 3, "[yol shutdown] Error (howto=1, wakeup_cause=3, ret=0x80020016)\n"},
      {0, 1, "[yol shutdown] Error (howto=0, wakeup_cause=1, ret=0x80020016)\n"},
      {2, 2, "[yol shutdown] Error (howto=2, wakeup_cause=2, ret=0x80020016)\n"},
      {3, 0, "[yol shutdown] Error (howto=3, wakeup_cause=0, ret=0x80020016)\n"},
      {-1, 0, "[yol shutdown] Error (howto=-1, wakeup_cause=0, ret=0x80020016)\n"},
      {1, -1, "[yol shutdown] Error (howto=1, wakeup_cause=-1, ret=0x80020016)\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quvKernelShutdown(c.request, c.cause), kInvalid);
    EXPECT_TRUE(log_.Contains(c.line)) << c.line;
  }
  // Nothing reached the boot controller, and no boot line was logged.
  EXPECT_TRUE(recorder.Records().empty());
  EXPECT_FALSE(log_.Contains("[yol shutdown] boot"));
}

TEST_F(DeviceTest, FailingRebootCallIsReportedWithItsMappedError) {
  platform::boot::Recorder recorder;
  platform::boot::InjectFailure(platform::kEPERM);
  // The main-SoC line is logged before the reboot call, so it appears even though the call fails.
  // The error line then carries the mapped code of the injected error.
  EXPECT_EQ(quvKernelShutdown(1, 2), int32_t(0x80020001));
  EXPECT_TRUE(log_.Contains("[yol shutdown] boot MainSoC. (request by companion app)\n"));
  EXPECT_TRUE(log_.Contains("[yol shutdown] Error (howto=1, wakeup_cause=2, ret=0x80020001)\n"));
  EXPECT_TRUE(recorder.Records().empty());
  // The reboot wrapper itself refuses flags the controller does not know.
  EXPECT_EQ(quvKernelReboot(0x1234), kInvalid);
  EXPECT_TRUE(recorder.Records().empty());
}

}  // namespace
