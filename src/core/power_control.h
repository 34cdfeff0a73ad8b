// Power control: the USB port's power at start, and the hard disk's power and the mounting of
// the two user partitions, held under a reference count per module name. The first reference
// switches the disk on and mounts the partitions; the last release unmounts them and switches
// the disk off. The daemon's main loop calls ReportStatus periodically and
// UnmountHddIfPossible once, shortly after start-up.
#pragma once


#include <atomic>
#include <cstdint>

#include "mox/thread.h"

class PowerControl {
 public:
  static constexpr int kModuleCount = 64;
  static constexpr int kNameSize = 32;  // 31 characters and a terminating zero

  struct ModuleEntry {
    char name[kNameSize];           // empty: free; once named, named for good
    std::atomic<int32_t> refCount;  // read without the lock by get_sum_of_ref_count
  };

  // The "PowerControl" module: sets the USB power as the settings say. Always 0.
  static int Init();
  // Leaves the USB power, the disk and the mutex as they are. Always 0.
  static int Term();
  // The module's new count, or -1 (null or empty name, full table).
  static int AcquireHDD(const char* module);
  // The module's new count, or -1 (null or empty name, unknown name, count already 0).
  static int ReleaseHDD(const char* module);
  // Logs the time, the USB and disk state and the first module that holds the disk.
  static void ReportStatus();
  // Unmounts and powers off the disk when no module holds it: the unmount's result, else 0.
  static int UnmountHddIfPossible();
  // The sum of all counts, without the lock.
  static int get_sum_of_ref_count();

  // Guards the table and every disk operation, slow mounts included.
  static mox::thread::Mutex gMutex;
  static ModuleEntry gModuleTable[kModuleCount];
  static std::atomic<bool> gIsUSBCharging;

 private:
  static int MountHdd();
  static int UnmountHdd();
  static ModuleEntry* Find(const char* module);
};

static_assert(sizeof(PowerControl::ModuleEntry) == 36);
