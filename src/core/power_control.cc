#include "core/power_control.h"

#include <cstring>

#include "core/quv_kernel.h"
#include "core/quv_rtc.h"
#include "core/quv_rtc_util.h"
#include "core/settings_access.h"
#include "platform/log.h"

namespace {

// Settings key: non-zero powers the USB port at start.
constexpr uint32_t kRegUsbPower = 0xC6FFA0F0u;

constexpr char kFsType[] = "ufs";
constexpr char kUserMountPoint[] = "/user";
constexpr char kYolUserMountPoint[] = "/yol_user";
// The encrypted devices can take a while to appear after the disk is powered.
constexpr QuvKernelMountWaitParam kMountWait = {30000, 0};

// Holds the mutex for a scope.
class Hold {
 public:
  Hold() { PowerControl::gMutex.Lock(); }
  ~Hold() { PowerControl::gMutex.Unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// A disk step: a failure is logged with its message and becomes the result; the next step runs
// regardless.
int32_t Logged(int32_t rc, const char* message, int* result) {
  if (rc < 0) {
    platform::Printf(message, unsigned(rc));
    *result = rc;
  }
  return rc;
}

}  // namespace

mox::thread::Mutex PowerControl::gMutex("QuvPowerControl");
PowerControl::ModuleEntry PowerControl::gModuleTable[PowerControl::kModuleCount] = {};
std::atomic<bool> PowerControl::gIsUSBCharging{false};

int PowerControl::Init() {
  int32_t usb = 0;
  if (quv::settings_access::GetInt(kRegUsbPower, &usb) != 0) return 0;
  int ignored = 0;
  if (usb != 0) {
    int32_t rc = Logged(quvKernelSetPowerMode(QUV_KERNEL_POWER_SEL_USB, QUV_KERNEL_POWER_MODE_ON),
                        "[QuvPowerControl] quvKernelSetPowerMode(QUV_KERNEL_POWER_SEL_USB, "
                        "QUV_KERNEL_POWER_MODE_ON failed. ret = 0x%x\n",
                        &ignored);
    if (rc == 0) gIsUSBCharging = true;
  } else {
    Logged(quvKernelSetPowerMode(QUV_KERNEL_POWER_SEL_USB, QUV_KERNEL_POWER_MODE_OFF),
           "[QuvPowerControl] quvKernelSetPowerMode(QUV_KERNEL_POWER_SEL_USB, "
           "QUV_KERNEL_POWER_MODE_OFF failed. ret = 0x%x\n",
           &ignored);
  }
  return 0;
}

int PowerControl::Term() {
  return 0;
}

int PowerControl::get_sum_of_ref_count() {
  int sum = 0;
  for (const ModuleEntry& entry : gModuleTable) sum += entry.refCount.load();
  return sum;
}

// Names are the same when their first 31 characters are.
PowerControl::ModuleEntry* PowerControl::Find(const char* module) {
  for (ModuleEntry& entry : gModuleTable) {
    if (entry.name[0] != '\0' && std::strncmp(entry.name, module, kNameSize - 1) == 0)
      return &entry;
  }
  return nullptr;
}

int PowerControl::AcquireHDD(const char* module) {
  Hold hold;
  if (module == nullptr || module[0] == '\0') return -1;
  ModuleEntry* entry = Find(module);
  if (entry == nullptr) {
    for (ModuleEntry& free_entry : gModuleTable) {
      if (free_entry.name[0] == '\0') {
        entry = &free_entry;
        std::strncpy(entry->name, module, kNameSize - 1);
        entry->name[kNameSize - 1] = '\0';
        break;
      }
    }
    if (entry == nullptr) return -1;
  }
  int count = ++entry->refCount;
  if (get_sum_of_ref_count() == 1) MountHdd();  // logged inside; the count stands regardless
  return count;
}

int PowerControl::ReleaseHDD(const char* module) {
  if (module == nullptr || module[0] == '\0') return -1;
  Hold hold;
  ModuleEntry* entry = Find(module);
  if (entry == nullptr || entry->refCount.load() == 0) return -1;
  int count = --entry->refCount;
  if (get_sum_of_ref_count() == 0) UnmountHdd();
  return count;
}

int PowerControl::MountHdd() {
  int result = 0;
  Logged(quvKernelSetPowerMode(QUV_KERNEL_POWER_SEL_HDD, QUV_KERNEL_POWER_MODE_ON),
         "[QuvPowerControl] quvKernelSetPowerMode(QUV_KERNEL_POWER_SEL_HDD, "
         "QUV_KERNEL_POWER_MODE_ON) failed. ret = 0x%x\n",
         &result);
  Logged(quvKernelMount(kFsType, kUserMountPoint, QUV_KERNEL_MNT_PART_USER, QUV_KERNEL_MNT_RDONLY,
                        &kMountWait),
         "[QuvPowerControl] quvKernelMount(\"ufs\", \"/user\", QUV_KERNEL_MNT_PART_USER, "
         "MNT_RDONLY, NULL) failed. ret = 0x%x\n",
         &result);
  Logged(quvKernelMount(kFsType, kYolUserMountPoint, QUV_KERNEL_MNT_PART_YOL_USER, 0, &kMountWait),
         "[QuvPowerControl] quvKernelMount(\"ufs\", \"/yol_user\", QUV_KERNEL_MNT_PART_YOL_USER, "
         "0, NULL) failed. ret = 0x%x\n",
         &result);
  return result;
}

// A partition that did not unmount keeps the disk powered: cutting the power under a mounted
// file system could corrupt it. A point that was not mounted at all (the unmount's "invalid
// argument") holds nothing, so it does not keep the power on; the failure is still logged and
// returned.
int PowerControl::UnmountHdd() {
  int result = 0;
  int32_t user =
      Logged(quvKernelUmount(kUserMountPoint, 0),
             "[QuvPowerControl] quvKernelUmount(\"/user\", 0) failed. ret = 0x%x\n", &result);
  int32_t yol_user =
      Logged(quvKernelUmount(kYolUserMountPoint, 0),
             "[QuvPowerControl] quvKernelUmount(\"/yol_user\", 0) failed. ret = 0x%x\n", &result);
  auto still_mounted = [](int32_t rc) { return rc < 0 && rc != kQuvKernelErrorInval; };
  if (still_mounted(user) || still_mounted(yol_user)) return result;
  Logged(quvKernelSetPowerMode(QUV_KERNEL_POWER_SEL_HDD, QUV_KERNEL_POWER_MODE_OFF),
         "[QuvPowerControl] quvKernelSetPowerMode(QUV_KERNEL_POWER_SEL_HDD, "
         "QUV_KERNEL_POWER_MODE_OFF) failed. ret = 0x%x\n",
         &result);
  return result;
}

void PowerControl::ReportStatus() {
  Hold hold;
  int32_t zone = 0;
  if (quv::settings_access::GetInt(QUV_RTC_UTIL_REG_TIME_ZONE, &zone) != 0) zone = 0;
  QuvRtcTick now = 0;
  quvRtcGetCurrentTick(&now);
  char text[32] = "";
  quvRtcFormatRFC2822(text, &now, quvRtcUtilGetTimeZoneOffsetTime(unsigned(zone)));
  platform::Printf("[QuvPowerControl] Periodic Status Report: %s\n", text);
  platform::Printf("[QuvPowerControl]  USB Charging: %s\n", gIsUSBCharging ? "on" : "off");
  platform::Printf("[QuvPowerControl]  HDD Mounting: %s\n",
                   get_sum_of_ref_count() > 0 ? "on" : "off");
  for (const ModuleEntry& entry : gModuleTable) {
    int count = entry.refCount.load();
    if (count >= 1) {
      platform::Printf("[QuvPowerControl]   module: %s, refCount: %d\n", entry.name, count);
      break;
    }
  }
}

int PowerControl::UnmountHddIfPossible() {
  Hold hold;
  if (get_sum_of_ref_count() != 0) return 0;
  return UnmountHdd();
}
