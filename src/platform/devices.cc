/*
 * Simulates this processor's device calls on process-wide state held in one Sim. Each public call
 * first checks its argument pointers and operation, failing with no log entry, then goes through
 * Perform. Under the single mutex, Perform either consumes an injected failure or lets the call's
 * lambda change the state, then appends a Call record. On any error it sets errno and returns -1.
 * The devices:: accessors copy the state, mounts or log out, or replace them, under the same
 * mutex.
 */
#include "platform/devices.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/log.h"
#include "platform/path.h"

namespace platform {
namespace {

struct Injected {
  std::string device;
  int op;
  int linux_errno;
  int remaining;
};

// Every field is read and written only with `mutex` held; the Sim is allocated once and never
// deleted.
struct Sim {
  std::mutex mutex;
  devices::State state;
  std::vector<devices::Mount> mounts;
  std::vector<devices::Call> calls;
  std::vector<Injected> failures;
};

Sim& S() {
  static Sim* sim = new Sim();
  return *sim;
}

// With the lock held: the injected error for this call (0 when none), consumed.
int TakeFailure(Sim& s, const std::string& device, int op) {
  // The first matching entry in injection order wins; op -1 matches any operation. With count 2,
  // the first two matching calls get the errno and the entry is erased on the second. Returning
  // right after erase keeps the invalidated iterator unused.
  for (auto it = s.failures.begin(); it != s.failures.end(); ++it) {
    if (it->device != device || (it->op != -1 && it->op != op)) continue;
    int e = it->linux_errno;
    if (--it->remaining <= 0) s.failures.erase(it);
    return e;
  }
  return 0;
}

int Fail(int linux_errno) {
  errno = linux_errno;
  return -1;
}

const char* UsbOpName(int op) {
  switch (op) {
    case kYolUsbSetStatus:
      return "set status";
    case kYolUsbGetStatus:
      return "get status";
    case kYolUsbSetMode:
      return "set mode";
    case kYolUsbGetMode:
      return "get mode";
    // Only set power reaches here, since yol_usb_ctrl rejects ops outside 0..4 before naming one.
    default:
      return "set power";
  }
}

// One call: logged, possibly failed by injection, otherwise applied by `apply` (which returns 0
// or a Linux errno and sets the logged value).
template <typename Apply>
int Perform(const std::string& device, int op, uint32_t port, const std::string& path,
            Apply apply) {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  devices::Call call{device, op, port, 0, path};
  int e = TakeFailure(s, device, op);
  // An injected failure skips `apply`, so the state is untouched and the logged value stays 0. A
  // failure from `apply` keeps whatever value it logged first, such as a rejected value of 2.
  if (e == 0) e = apply(s, &call.value);
  call.error = e;
  s.calls.push_back(call);
  if (e == 0) return 0;
  Printf("[yoldev] %s operation %d failed (errno %d)\n", device.c_str(), op, e);
  return Fail(e);
}

std::string_view Option(const iovec* iov, unsigned count, std::string_view name) {
  // Names sit at even indexes with their values right after; a trailing unpaired entry is ignored.
  // strnlen stops at the counted zero, so "fspath" with length 7 compares equal. A name that is
  // missing gives an empty view.
  for (unsigned i = 0; i + 1 < count; i += 2) {
    if (iov[i].iov_base == nullptr || iov[i + 1].iov_base == nullptr) continue;
    std::string_view n(static_cast<const char*>(iov[i].iov_base),
                       strnlen(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len));
    if (n == name)
      return std::string_view(
          static_cast<const char*>(iov[i + 1].iov_base),
          strnlen(static_cast<const char*>(iov[i + 1].iov_base), iov[i + 1].iov_len));
  }
  return {};
}

bool Exists(const std::string& device_path) {
  struct stat st;
  return ::stat(ResolvePath(device_path).c_str(), &st) == 0;
}

}  // namespace

int yol_usb_ctrl(int op, void* arg) {
  // Failures before Perform leave no Call in the log.
  if (arg == nullptr) return Fail(EFAULT);
  if (op < kYolUsbSetStatus || op > kYolUsbSetPower) return Fail(EINVAL);
  const bool get = op == kYolUsbGetStatus || op == kYolUsbGetMode;
  // The port is read before Perform so that the Call records it even when it is out of range.
  uint32_t port =
      get ? static_cast<YolUsbGetArg*>(arg)->port : static_cast<YolUsbSetArg*>(arg)->port;
  return Perform("usb", op, port, {}, [&](Sim& s, uint32_t* logged) -> int {
    // Ports above 1 are rejected after logging, so s.state.usb[port] is only indexed at 0 or 1.
    if (port > kYolUsbPortHdd) return EINVAL;
    devices::UsbPort& p = s.state.usb[port];
    if (get) {
      auto* g = static_cast<YolUsbGetArg*>(arg);
      if (g->result == nullptr) return EFAULT;
      *g->result = op == kYolUsbGetStatus ? p.status : p.mode;
      *logged = *g->result;
      return 0;
    }
    uint32_t value = static_cast<YolUsbSetArg*>(arg)->value;
    *logged = value;
    if (value > 1) return EINVAL;
    // Power is written only for kYolUsbSetPower, because every other op reaching here is a set
    // status or set mode.
    uint32_t& field = op == kYolUsbSetStatus ? p.status : op == kYolUsbSetMode ? p.mode : p.power;
    field = value;
    Printf("[yoldev] usb port %u (%s): %s %u\n", port, port == kYolUsbPortHdd ? "hdd" : "external",
           UsbOpName(op), value);
    return 0;
  });
}

int yol_hdd_ctrl(int op, void* arg) {
  if (op == kYolHddSetPower) {
    if (arg == nullptr) return Fail(EFAULT);
    uint32_t value = *static_cast<uint32_t*>(arg);
    return Perform("hdd", op, 0, {}, [&](Sim& s, uint32_t* logged) -> int {
      *logged = value;
      if (value > 1) return EINVAL;
      s.state.hdd_power = value;
      Printf("[yoldev] hdd: power %s\n", value ? "on" : "off");
      return 0;
    });
  }
  // The SMART request takes no argument, so a null `arg` is accepted.
  if (op == kYolHddReqSmart) {
    return Perform("hdd", op, 0, {}, [&](Sim& s, uint32_t*) -> int {
      ++s.state.smart_saves;
      Printf("[yoldev] hdd: SMART attributes saved\n");
      return 0;
    });
  }
  // An unknown op fails without a Call entry.
  return Fail(EINVAL);
}

int yol_sys_ctrl(int op, void* arg) {
  if (op != kYolSysGetPowerInfo) return Fail(EINVAL);
  auto* a = static_cast<YolSysPowerInfoArg*>(arg);
  if (a == nullptr || a->result == nullptr) return Fail(EFAULT);
  return Perform("sys", op, 0, {}, [&](Sim& s, uint32_t*) -> int {
    std::memcpy(a->result, s.state.power_info, kYolPowerInfoSize);
    return 0;
  });
}

int nmount(struct iovec* iov, unsigned count, int flags) {
  if (iov == nullptr) return Fail(EFAULT);
  // The options are copied into strings before Perform takes the lock; the lambda captures them by
  // reference.
  std::string fstype(Option(iov, count, "fstype"));
  std::string fspath(Option(iov, count, "fspath"));
  std::string from(Option(iov, count, "from"));
  return Perform("mount", 0, 0, fspath, [&](Sim& s, uint32_t* logged) -> int {
    *logged = static_cast<uint32_t>(flags);
    // Any missing option gives EINVAL, checked before the device path is looked up.
    if (fstype.empty() || fspath.empty() || from.empty()) return EINVAL;
    if (!Exists(from)) return ENOENT;
    // A mount point already in the table gives EBUSY; the same device may be mounted at two
    // points.
    for (const auto& m : s.mounts)
      if (m.mount_point == fspath) return EBUSY;
    s.mounts.push_back({fstype, fspath, from, flags});
    Printf("[yoldev] mount %s on %s (%s, flags 0x%x)\n", from.c_str(), fspath.c_str(),
           fstype.c_str(), static_cast<unsigned>(flags));
    return 0;
  });
}

int unmount(const char* mount_point, int flags) {
  if (mount_point == nullptr) return Fail(EFAULT);
  std::string point(mount_point);
  return Perform("unmount", 0, 0, point, [&](Sim& s, uint32_t* logged) -> int {
    *logged = static_cast<uint32_t>(flags);
    // Only the first entry with this mount point is removed, and the loop returns at once after
    // erase.
    for (auto it = s.mounts.begin(); it != s.mounts.end(); ++it) {
      if (it->mount_point != point) continue;
      Printf("[yoldev] unmount %s (%s)\n", point.c_str(), it->device.c_str());
      s.mounts.erase(it);
      return 0;
    }
    return EINVAL;
  });
}

namespace devices {

State Get() {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.state;
}

void Set(const State& state) {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.state = state;
}

std::vector<Mount> Mounts() {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.mounts;
}

std::vector<Call> Calls() {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.calls;
}

void ClearCalls() {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.clear();
}

void InjectFailure(const std::string& device, int op, int linux_errno, int count) {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (count > 0 && linux_errno != 0) s.failures.push_back({device, op, linux_errno, count});
}

bool ProbeDevice(const char* device_path) {
  if (device_path == nullptr) return false;
  // The stat runs outside the lock, and probes are not subject to injected failures.
  bool found = Exists(device_path);
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A found path is logged with value 1 and a missing one with 0.
  s.calls.push_back({"probe", 0, 0, found ? 1u : 0u, device_path});
  return found;
}

// Clears injected failures too, so a test's leftover injections cannot fail the next test's calls.
void Reset() {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.state = State{};
  s.mounts.clear();
  s.calls.clear();
  s.failures.clear();
}

}  // namespace devices
}  // namespace platform
