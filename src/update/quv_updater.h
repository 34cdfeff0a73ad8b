// The update service's module entry: the "Updater" row of the daemon's module table.
#pragma once

#include <cstdint>

extern "C" {

// Starts the update service when registry int 0x2FC37DA1 is non-zero and 0x2F427CA1 is not 1:
// the task worker, the timer and the network watcher. 0 when the gate is closed; a registry
// read's error; the scheduler's result.
int32_t quvUpdaterYolInit();
// Stops what init started, in reverse: 0 when nothing was started, else the task manager's
// result (0x80182502 when it never came up).
int32_t quvUpdaterYolTerm();

}  // extern "C"
