// Device power, mount and boot calls of the kernel family, over this processor's device control
// calls (simulated by the platform layer) and the boot controller.

#include <sys/uio.h>

#include <cstring>

#include "core/quv_kernel.h"
#include "platform/boot.h"
#include "platform/devices.h"
#include "platform/errno.h"
#include "platform/log.h"

namespace {

// The device is polled this often while a mount waits for it.
constexpr uint32_t kMountPollUs = 100000;

// ---------------------------------------------------------------------------------------------
// Control calls, each logged with its own message when it fails. They return 0 or the
// platform's error number.

int Failed(const char* message) {
  // The error number is read before printing, so the number logged and the number returned are the
  // same. Callers use this only straight after a control call has failed.
  int e = platform::LastError();
  platform::Printf(message, static_cast<unsigned>(e));
  return e;
}

// The message is chosen by op. Status and mode each have their own message, and every other op,
// the power setting among them, is logged as a set-power failure.
int UsbSet(int op, uint32_t port, uint32_t value) {
  platform::YolUsbSetArg arg{port, value};
  if (platform::yol_usb_ctrl(op, &arg) == 0) return 0;
  switch (op) {
    case platform::kYolUsbSetStatus:
      return Failed("[pwrmgr] Error yol_usb_set_status. (errno=0x%x)\n");
    case platform::kYolUsbSetMode:
      return Failed("[pwrmgr] Error yol_usb_set_mode. (errno=0x%x)\n");
    default:
      return Failed("[pwrmgr] Error yol_usb_set_power. (errno=0x%x)\n");
  }
}

// Unlike the set calls, a failed read logs the call's own return value beside the error number;
// the tests expect a return of -1 to print as 0xffffffff. Any op but get-status is logged as a
// get-mode failure. On success the answer is written through `value`.
int UsbGet(int op, uint32_t port, uint32_t* value) {
  platform::YolUsbGetArg arg{port, value};
  int rc = platform::yol_usb_ctrl(op, &arg);
  if (rc == 0) return 0;
  int e = platform::LastError();
  platform::Printf(op == platform::kYolUsbGetStatus
                       ? "[pwrmgr] Error yol_usb_get_status. (ret=0x%x, errno=0x%x)\n"
                       : "[pwrmgr] Error yol_usb_get_mode. (ret=0x%x, errno=0x%x)\n",
                   static_cast<unsigned>(rc), static_cast<unsigned>(e));
  return e;
}

int HddSetPower(uint32_t value) {
  if (platform::yol_hdd_ctrl(platform::kYolHddSetPower, &value) == 0) return 0;
  return Failed("[pwrmgr] Error yol_hdd_set_power. (errno=0x%x)\n");
}

int HddRequestSmart() {
  if (platform::yol_hdd_ctrl(platform::kYolHddReqSmart, nullptr) == 0) return 0;
  return Failed("[pwrmgr] Error yol_hdd_req_smart. (errno=0x%x)\n");
}

// ---------------------------------------------------------------------------------------------
// Power transitions: a table per device indexed by [target mode][current mode], whose cells are
// sequences of control calls. The first failing call ends the sequence.

enum class Ctl { kNone, kUsbSetStatus, kUsbSetMode, kUsbSetPower, kHddSetPower, kHddReqSmart };

// One control call of a step. Run uses port and value only for the USB calls, value alone for the
// disk's power call, and neither for the SMART request. A kNone entry marks where a step's calls
// end.
struct CtlCall {
  Ctl ctl = Ctl::kNone;
  uint32_t port = 0;
  uint32_t value = 0;
};

// A cell of a transition table: either refused outright, or up to three calls run in order. Slots
// left at their default are kNone and stop the run.
struct Step {
  bool refused = false;
  CtlCall calls[3] = {};
};

// kNothing runs no call and succeeds. kRefused makes RunStep log and fail before any call is made.
constexpr Step kNothing{};
constexpr Step kRefused{true, {}};

int Run(const CtlCall& c) {
  switch (c.ctl) {
    case Ctl::kUsbSetStatus:
      return UsbSet(platform::kYolUsbSetStatus, c.port, c.value);
    case Ctl::kUsbSetMode:
      return UsbSet(platform::kYolUsbSetMode, c.port, c.value);
    case Ctl::kUsbSetPower:
      return UsbSet(platform::kYolUsbSetPower, c.port, c.value);
    case Ctl::kHddSetPower:
      return HddSetPower(c.value);
    case Ctl::kHddReqSmart:
      return HddRequestSmart();
    case Ctl::kNone:
      break;
  }
  return 0;
}

constexpr uint32_t kHdd = platform::kYolUsbPortHdd;
constexpr uint32_t kUsb = platform::kYolUsbPortExternal;

// The SMART request comes first, then the connection is marked down, and power goes last. Because
// the first failure ends the step, a failed status call leaves the disk powered and still reading
// as on.
constexpr Step kHddOnToOff{
    false, {{Ctl::kHddReqSmart}, {Ctl::kUsbSetStatus, kHdd, 0}, {Ctl::kHddSetPower, 0, 0}}};
// Power comes on before the connection is marked up, the reverse of the order used to turn it off.
constexpr Step kHddOffToOn{false, {{Ctl::kHddSetPower, 0, 1}, {Ctl::kUsbSetStatus, kHdd, 1}}};
// On the disk's port, a mode of 1 is what quvKernelGetPowerMode reads as suspended, so 0 resumes
// the disk and 1 suspends it.
constexpr Step kHddSuspendedToOn{false, {{Ctl::kUsbSetMode, kHdd, 0}}};
constexpr Step kHddOnToSuspended{false, {{Ctl::kUsbSetMode, kHdd, 1}}};

// Rows: target off, on, suspended; columns: current off, on, suspended.
constexpr Step kHddTable[3][3] = {
    {kNothing, kHddOnToOff, kRefused},
    {kHddOffToOn, kNothing, kHddSuspendedToOn},
    {kRefused, kHddOnToSuspended, kNothing},
};

// Rows: target off, on, 2; columns: current off, on, any other reading.
constexpr Step kUsbTable[3][3] = {
    {{false, {{Ctl::kUsbSetPower, kUsb, 0}}},
     {false, {{Ctl::kUsbSetStatus, kUsb, 0}, {Ctl::kUsbSetPower, kUsb, 0}}},
     kRefused},
    {{false, {{Ctl::kUsbSetPower, kUsb, 1}, {Ctl::kUsbSetStatus, kUsb, 1}}},
     {false, {{Ctl::kUsbSetPower, kUsb, 1}}},
     kRefused},
    {kRefused, kRefused, kRefused},
};

// Returns the platform's error number, and the caller maps it. A refused cell logs its message and
// gives kEFAULT with no control call; the tests see this as 0x8002000E. Calls that ran before a
// failing one are not undone.
int RunStep(const Step& step, const char* refused_message) {
  if (step.refused) {
    platform::Printf("%s", refused_message);
    return platform::kEFAULT;
  }
  for (const CtlCall& c : step.calls) {
    if (c.ctl == Ctl::kNone) break;
    if (int e = Run(c); e != 0) return e;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Mounts.

int32_t quvKernelMount(const char* fstype, const char* mount_point, const char* device, int flags,
                       const QuvKernelMountWaitParam* wait) {
  if (fstype == nullptr || mount_point == nullptr || device == nullptr) {
    platform::Printf("[mount] Invalid parameter. (null pointer)\n");
    return kQuvKernelErrorInval;
  }
  // With no wait, or with a time-out of 0, the device is never probed and nmount reports its
  // absence itself. The time-out is taken in milliseconds.
  if (wait != nullptr && wait->timeout != 0) {
    // 64-bit, so that a long time-out cannot overflow into a short one.
    int64_t budget_us = int64_t(wait->timeout) * 1000;
    // The device is probed before the budget is checked, so a device already present mounts at
    // once. Worked: 30000 ms gives 30,000,000 µs; after 300 sleeps of 100,000 µs the budget is 0,
    // and the 301st failing probe returns the time-out. A negative time-out gets one probe.
    while (!platform::devices::ProbeDevice(device)) {
      if (budget_us < 1) return kQuvKernelErrorTimedOut;
      quvKernelUsleep(kMountPollUs);
      budget_us -= kMountPollUs;
    }
  }
  // The names are non-const arrays because iovec holds a char*. Each entry's length counts its
  // terminating NUL, and the six entries form three name and value pairs.
  static char kFstype[] = "fstype", kFspath[] = "fspath", kFrom[] = "from";
  auto text = [](const char* s) { return iovec{const_cast<char*>(s), std::strlen(s) + 1}; };
  iovec options[6] = {text(kFstype),     text(fstype), text(kFspath),
                      text(mount_point), text(kFrom),  text(device)};
  // A refusal is mapped from the platform's last error; with no device file, the test sees
  // 0x80020002.
  if (platform::nmount(options, 6, flags) != 0) return quvKernelError(platform::LastError());
  return 0;
}

int32_t quvKernelUmount(const char* mount_point, int flags) {
  if (platform::unmount(mount_point, flags) != 0) return quvKernelError(platform::LastError());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Power.

int32_t quvKernelGetPowerMode(int selector, int32_t* mode) {
  if (mode == nullptr) {
    platform::Printf("[pwrmgr] Invalid parameter. (pwrmode=null)\n");
    return kQuvKernelErrorFault;
  }
  uint32_t status = 0, reading = 0;
  switch (selector) {
    // The mode is set to off before the read, so a failed read leaves it off. Only a status of
    // exactly 1 counts as on, and this port is never reported as suspended.
    case QUV_KERNEL_POWER_SEL_USB:
      *mode = QUV_KERNEL_POWER_MODE_OFF;
      if (int e = UsbGet(platform::kYolUsbGetStatus, kUsb, &status); e != 0)
        return quvKernelError(e);
      *mode = status == 1 ? QUV_KERNEL_POWER_MODE_ON : QUV_KERNEL_POWER_MODE_OFF;
      return 0;
    // Both reads are made whatever the status. A status other than 1 means off; otherwise a mode
    // reading of 1 means suspended and anything else means on. The answer is therefore always off,
    // on or suspended.
    case QUV_KERNEL_POWER_SEL_HDD:
      *mode = QUV_KERNEL_POWER_MODE_OFF;
      if (int e = UsbGet(platform::kYolUsbGetStatus, kHdd, &status); e != 0)
        return quvKernelError(e);
      if (int e = UsbGet(platform::kYolUsbGetMode, kHdd, &reading); e != 0)
        return quvKernelError(e);
      if (status != 1)
        *mode = QUV_KERNEL_POWER_MODE_OFF;
      else
        *mode = reading == 1 ? QUV_KERNEL_POWER_MODE_SUSPEND : QUV_KERNEL_POWER_MODE_ON;
      return 0;
    default:
      platform::Printf("[pwrmgr] Invalid parameter. (sel=%d)\n", selector);
      return kQuvKernelErrorInval;
  }
}

// Selector and mode are checked before any device is touched. The current mode then comes from
// quvKernelGetPowerMode, and if that read fails its code is returned as it is.
int32_t quvKernelSetPowerMode(int selector, int mode) {
  if (selector != QUV_KERNEL_POWER_SEL_USB && selector != QUV_KERNEL_POWER_SEL_HDD) {
    platform::Printf("[pwrmgr] Invalid parameter. (sel=%d)\n", selector);
    return kQuvKernelErrorInval;
  }
  // A target outside the tables' rows would index past them.
  if (mode < QUV_KERNEL_POWER_MODE_OFF || mode > QUV_KERNEL_POWER_MODE_SUSPEND) {
    platform::Printf("[pwrmgr] Invalid parameter. (mode=%d)\n", mode);
    return kQuvKernelErrorInval;
  }
  int32_t current = 0;
  if (int32_t rc = quvKernelGetPowerMode(selector, &current); rc != 0) return rc;
  if (selector == QUV_KERNEL_POWER_SEL_USB) {
    // The port reads off or on; anything else takes the table's last column.
    int column = (current == 0 || current == 1) ? current : 2;
    // A step result of 0 comes back as 0; an error number is turned into a kernel code.
    return quvKernelError(
        RunStep(kUsbTable[mode][column], "[pwrmgr] Error can not transition usb power mode.\n"));
  }
  // The disk's reading is 0 to 2 by construction.
  return quvKernelError(
      RunStep(kHddTable[mode][current], "[pwrmgr] Error can not transition hdd power mode.\n"));
}

int32_t quvKernelGetPowerInfo(QuvKernelPowerInfo* out) {
  if (out == nullptr) {
    platform::Printf("[pwrmgr] Invalid parameter. (info=null)\n");
    return kQuvKernelErrorFault;
  }
  // The fields are copied out byte by byte: the value from the front of the answer and the bytes
  // right after it. The result therefore follows the answer's layout, in host byte order, rather
  // than the struct's own layout.
  uint8_t answer[platform::kYolPowerInfoSize] = {};
  platform::YolSysPowerInfoArg arg{answer};
  if (platform::yol_sys_ctrl(platform::kYolSysGetPowerInfo, &arg) != 0)
    return quvKernelError(Failed("[pwrmgr] Error yol_sys_get_power_info. (errno=0x%x)\n"));
  std::memcpy(&out->value, answer, sizeof out->value);
  std::memcpy(out->bytes, answer + sizeof out->value, sizeof out->bytes);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Shut-down.

int32_t quvKernelShutdown(int request, int cause) {
  // Each accepted pair of request and cause picks a log line and boot flags; any other pair leaves
  // `line` null. Only the main-SoC boot accepts a cause other than none.
  int howto = 0;
  const char* line = nullptr;
  switch (request) {
    case QUV_KERNEL_SHUTDOWN_POWER_OFF:
      if (cause == QUV_KERNEL_WAKEUP_CAUSE_NONE) {
        line = "[yol shutdown] power-off YOL.\n";
        howto = platform::boot::kHowtoPowerOff;
      }
      break;
    case QUV_KERNEL_SHUTDOWN_BOOT_MAIN:
      if (cause == QUV_KERNEL_WAKEUP_CAUSE_NONE) {
        line = "[yol shutdown] boot MainSoC. (request by none)\n";
        howto = platform::boot::kHowtoBootMain;
      } else if (cause == QUV_KERNEL_WAKEUP_CAUSE_LONVO) {
        line = "[yol shutdown] boot MainSoC. (request by lonvo)\n";
        howto = platform::boot::kHowtoBootMain | platform::boot::kHowtoWakeLonvo;
      } else if (cause == QUV_KERNEL_WAKEUP_CAUSE_COMPANION_APP) {
        line = "[yol shutdown] boot MainSoC. (request by companion app)\n";
        howto = platform::boot::kHowtoBootMain | platform::boot::kHowtoWakeCompanion;
      }
      break;
    case QUV_KERNEL_SHUTDOWN_REBOOT:
      if (cause == QUV_KERNEL_WAKEUP_CAUSE_NONE) {
        line = "[yol shutdown] reboot YOL.\n";
        howto = platform::boot::kHowtoReboot;
      }
      break;
    default:
      break;
  }
  // The code stays the invalid-parameter code for an unknown pair; otherwise it is replaced by the
  // reboot call's result.
  int32_t code = kQuvKernelErrorInval;
  if (line != nullptr) {
    platform::Printf("%s", line);
    code = quvKernelReboot(howto);
    if (code == 0) return 0;
  }
  // The request is printed under the label "howto", as the tests expect. This line is written both
  // for a refused pair and for a failed reboot.
  platform::Printf("[yol shutdown] Error (howto=%d, wakeup_cause=%d, ret=0x%x)\n", request, cause,
                   static_cast<unsigned>(code));
  return code;
}
