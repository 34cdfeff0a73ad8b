#include "daemon/module_table.h"

#include <sys/time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/power_control.h"
#include "core/quv_kernel.h"
#include "core/quv_regmgr.h"
#include "platform/clock.h"
#include "platform/errno.h"
#include "platform/log.h"
#include "platform/signal.h"
#include "platform/thread.h"

namespace quv::daemon {
namespace {

// The flag that the shutdown timer reads: set once every term has returned.
struct ShutdownTimer {
  std::atomic<bool> done{false};
};

// Timers live as long as the process: their threads are never joined and may still be asleep
// when the sequence that started them has long finished.
ShutdownTimer* NewShutdownTimer() {
  static std::mutex mutex;
  static auto* timers = new std::vector<std::unique_ptr<ShutdownTimer>>();
  std::lock_guard<std::mutex> lock(mutex);
  timers->push_back(std::make_unique<ShutdownTimer>());
  return timers->back().get();
}

void* ShutdownTimerThread(void* arg) {
  auto* timer = static_cast<ShutdownTimer*>(arg);
  platform::Printf("[QuvYolCore] Start shutdown timer (%d sec)\n", kShutdownTimerSeconds);
  platform::clock::SleepUs(int64_t{kShutdownTimerSeconds} * 1'000'000);
  if (!timer->done.load(std::memory_order_acquire)) {
    platform::Printf("[QuvYolCore] Shutdown timer has expired\n");
    quvKernelShutdown(QUV_KERNEL_SHUTDOWN_BOOT_MAIN, QUV_KERNEL_WAKEUP_CAUSE_NONE);
  }
  return nullptr;
}

uint64_t Milliseconds(const timeval& tv) {
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}


constexpr char kBuildBanner[] = "quvyolcore (Linux) built " __DATE__ " " __TIME__;

}  // namespace

int RunModuleTable(std::span<const ModuleEntry> table, const DaemonWaits& waits,
                   pthread_t* shutdown_timer) {
  for (const ModuleEntry& module : table) {
    if (module.init == nullptr) continue;
    timeval start{}, end{};
    quvKernelGettimeofday(&start);
    int32_t result = module.init();
    quvKernelGettimeofday(&end);
    platform::Printf("[QuvYolCore] %s %llu msec\n", module.name,
                     static_cast<unsigned long long>(Milliseconds(end) - Milliseconds(start)));
    if (result != 0)
      platform::Printf("[QuvYolCore] *CRITICAL ERROR* Failed to initialize %s (0x%x)\n",
                       module.name, static_cast<unsigned>(result));
  }
  platform::Printf("[QuvYolCore] Completed initialization\n");

  for (uint32_t n = 0;; ++n) {
    if (waits.wait_for_shutdown()) break;
    if (n % 60 == 0) waits.report_status();
    if (n == 10) waits.unmount_hdd();
  }

  platform::Printf("[QuvYolCore] Start shutdown sequence\n");
  ShutdownTimer* timer = NewShutdownTimer();
  pthread_t thread;
  // Without a timer the sequence still runs; it only loses its guard. A timer that nobody will
  // join is detached, so that its end leaves nothing behind.
  if (platform::thread::Create(&thread, nullptr, ShutdownTimerThread, timer) == 0) {
    if (shutdown_timer != nullptr) {
      *shutdown_timer = thread;
    } else {
      pthread_detach(thread);
    }
  }
  for (size_t i = table.size(); i-- > 0;) {
    const ModuleEntry& module = table[i];
    if (module.term == nullptr) continue;
    platform::Printf("[QuvYolCore] Finalize %s\n", module.name);
    int32_t result = module.term();
    if (result != 0)
      platform::Printf("[QuvYolCore] Failed to finalize %s (0x%x)\n", module.name,
                       static_cast<unsigned>(result));
  }
  timer->done.store(true, std::memory_order_release);
  quvKernelShutdown(QUV_KERNEL_SHUTDOWN_BOOT_MAIN, QUV_KERNEL_WAKEUP_CAUSE_NONE);
  return 0;
}

int DaemonMain(std::span<const ModuleEntry> table) {
  int32_t result = quvKernelYolInit();
  if (result != 0)
    platform::Printf("[QuvYolCore] quvKernelYolInit() failed. 0x%x\n",
                     static_cast<unsigned>(result));
  platform::Printf("[QuvYolCore] %s\n", kBuildBanner);
  // Before any module starts a thread: every thread inherits the block, so the signal stays
  // pending for the main loop whenever it arrives.
  platform::signal::BlockShutdown();
  DaemonWaits waits;
  waits.wait_for_shutdown = [] {
    return platform::signal::WaitShutdown(kMainLoopWaitUs) == platform::kSignalShutdown;
  };
  waits.report_status = [] { PowerControl::ReportStatus(); };
  waits.unmount_hdd = [] { PowerControl::UnmountHddIfPossible(); };
  return RunModuleTable(table, waits);
}

int32_t PyrkInitWith(ModuleFunction start) {
  int32_t value = 0;
  if (quvRegMgrGetInt(kQuvRegKeyServiceSwitch, &value) != 0 &&
      quvRegMgrGetIntInitVal(kQuvRegKeyServiceSwitch, &value) != 0)
    return 0;
  if (value != 1) return 0;
  int32_t result = start();
  if (result < 0) {
    platform::Printf("[QuvYolCore] quvPyrkInit: 0x%x\n", static_cast<unsigned>(result));
    return result;
  }
  return 0;
}

}  // namespace quv::daemon
