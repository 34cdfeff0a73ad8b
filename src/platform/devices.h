// This processor's own device calls, simulated: the USB port and the hard disk's connection
// (yol_usb_ctrl), the hard disk's power (yol_hdd_ctrl), the system power information
// (yol_sys_ctrl), and the mount table (nmount, unmount).
//
// Each call acts on state that tests read and set in process, prints a line saying what a real
// device would do, appends to a call log, and can be made to fail. Failures are returned as -1
// with errno set to a Linux number, as system calls do. Nothing here touches the host's devices
// or mounts: files under the device root stay reachable whatever the mount table says.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------------------------
// Device control calls.

enum YolUsbOp : int {
  kYolUsbSetStatus = 0,
  kYolUsbGetStatus = 1,
  kYolUsbSetMode = 2,
  kYolUsbGetMode = 3,
  kYolUsbSetPower = 4,
};
// Port 0 is the external USB port, port 1 the hard disk's connection.
constexpr uint32_t kYolUsbPortExternal = 0;
constexpr uint32_t kYolUsbPortHdd = 1;

struct YolUsbSetArg {
  uint32_t port;
  uint32_t value;
};
struct YolUsbGetArg {
  uint32_t port;
  uint32_t* result;
};

enum YolHddOp : int {
  kYolHddSetPower = 0,  // record: uint32_t* (0 off, 1 on)
  kYolHddReqSmart = 1,  // no record
};

enum YolSysOp : int {
  kYolSysGetPowerInfo = 0,
};
constexpr int kYolPowerInfoSize = 9;
struct YolSysPowerInfoArg {
  uint8_t* result;  // kYolPowerInfoSize bytes
};

int yol_usb_ctrl(int op, void* arg);
int yol_hdd_ctrl(int op, void* arg);
int yol_sys_ctrl(int op, void* arg);

// The platform's mount call: name/value pairs ("fstype", "fspath", "from", each with its zero
// counted in the length). The device ("from") must exist under the device root (ENOENT); a
// mount point already in the table gives EBUSY. unmount of a point not in the table gives
// EINVAL.
int nmount(struct iovec* iov, unsigned count, int flags);
int unmount(const char* mount_point, int flags);

namespace devices {

// ---------------------------------------------------------------------------------------------
// Simulated state (tests read and set it).

struct UsbPort {
  uint32_t status = 0;  // 1 connected and active
  uint32_t mode = 0;    // hard disk's port: 1 suspended
  uint32_t power = 0;   // 1 powered
};

struct State {
  UsbPort usb[2];
  uint32_t hdd_power = 0;
  int smart_saves = 0;
  uint8_t power_info[kYolPowerInfoSize] = {};
};

State Get();
void Set(const State& state);

struct Mount {
  std::string fstype;
  std::string mount_point;
  std::string device;
  int flags = 0;
};
std::vector<Mount> Mounts();

// One entry per call that reached a device, in order. `device` is "usb", "hdd", "sys", "mount",
// "unmount" or "probe"; `op` the operation number; `port` and `value` what the record carried
// or what a get returned (the flags of a mount or unmount; 1 when a probe found the path; 0
// where there is nothing); `path` the mount point or probed path; `error` the Linux error number
// of a failed call.
struct Call {
  std::string device;
  int op = 0;
  uint32_t port = 0;
  uint32_t value = 0;
  std::string path;
  int error = 0;
  bool operator==(const Call&) const = default;
};
std::vector<Call> Calls();
void ClearCalls();

// Makes the next `count` calls of a device ("usb", "hdd", "sys", "mount", "unmount") with the
// operation `op` (-1: any) fail with the Linux error number. The failing call is logged but
// changes nothing.
void InjectFailure(const std::string& device, int op, int linux_errno, int count = 1);

// Whether a device path exists under the root (stat succeeds). Logged as a "probe" call so that
// tests can count a waiter's checks.
bool ProbeDevice(const char* device_path);

// Everything back to power-on state: USB off, disk off, empty mount table, empty call log, no
// injected failures.
void Reset();

}  // namespace devices
}  // namespace platform
