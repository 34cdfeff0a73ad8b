// The online-service libraries' start-up pair and their fatal stop. Every failed internal check of
// these libraries prints one line, "Assertion in <function>(<file>:<line>): ASSERT(<condition>)",
// and ends the process through quvQonPanic.
#pragma once

#include <cstdint>

// The global heap that quvQonArchInit creates.
inline constexpr uint32_t kQuvQonGlobalHeapSize = 0x80000;
inline constexpr const char* kQuvQonGlobalHeapName = "QuvQonGlobalHeap";

extern "C" {

// Ends the process at once with an abnormal termination; runs no clean-up.
[[noreturn]] void quvQonPanic();

// Prints the assertion line and panics (QUV_QON_ASSERT).
[[noreturn]] void _quvQonAssertFailed(const char* function, const char* file, int line,
                                      const char* condition);

// The first call creates the global heap (0 or its creation's negative result, and the count
// stays 0 on failure); later calls count. Called once each by the account manager's start and
// stop, on one thread: no lock.
int32_t quvQonArchInit();
// Counts down; the call that brings the count to 0 destroys the global heap. At 0 it does nothing,
// so an unmatched term never leaves the count below 0.
void quvQonArchTerm();

}  // extern "C"

#define QUV_QON_ASSERT(condition)                                                    \
  do {                                                                               \
    if (!(condition)) _quvQonAssertFailed(__func__, __FILE__, __LINE__, #condition); \
  } while (0)
