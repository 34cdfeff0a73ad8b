// The daemon's life cycle: the module table, the start of each module, the one-second main loop
// and the shut-down sequence under a 10-second shutdown timer, ending in the call that boots
// the main system.
//
// `DaemonMain` is the whole of `main`; it runs a table through `RunModuleTable`, which takes the
// table and the main loop's waits as arguments so that tests drive it with rows of their own.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <span>

namespace quv::daemon {

using ModuleFunction = int32_t (*)();

// One row: a name, an init and a term. A row without an init is skipped at start, one without
// a term at shut-down. 0 is success; any other result is logged and start-up goes on.
struct ModuleEntry {
  const char* name;
  ModuleFunction init;
  ModuleFunction term;
};

// What the main loop does between the inits and the shut-down.
struct DaemonWaits {
  // One wait for the shut-down request; true when the request arrived.
  std::function<bool()> wait_for_shutdown;
  // Power control's housekeeping: a status report after the 1st wait and every 60 waits after
  // it, and the hard-disk unmount request once, after the 11th wait.
  std::function<void()> report_status;
  std::function<void()> unmount_hdd;
};

// The shutdown timer: after the terms have had this long, the timer boots the main system
// itself.
inline constexpr int kShutdownTimerSeconds = 10;
// The main loop's wait for the shut-down signal.
inline constexpr int64_t kMainLoopWaitUs = 1'000'000;

// Starts every row with an init in table order (timed and logged), runs the main loop until
// the shut-down request, then finalises the rows with a term in reverse order under the
// shutdown timer and boots the main system. Returns 0 when the boot call returns. The sequence
// never joins the timer thread: `shutdown_timer`, when given, receives it (tests join it);
// otherwise it is detached.
int RunModuleTable(std::span<const ModuleEntry> table, const DaemonWaits& waits,
                   pthread_t* shutdown_timer = nullptr);

// The process entry: starts the settings registry, prints the build banner, blocks the
// shut-down signal, and runs the table with the real waits (the shut-down signal on the
// daemon's clock) and power control's call points.
int DaemonMain(std::span<const ModuleEntry> table);

// The "PYRK" row's init: starts the transfer service with `start` only when registry integer
// 0x2FC37DA1 is exactly 1; a negative start result is logged and returned, anything else gives
// 0. A missing key keeps the service off.
int32_t PyrkInitWith(ModuleFunction start);

}  // namespace quv::daemon
