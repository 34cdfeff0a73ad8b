/*
 * Counts nested start-ups so that only the first quvQonArchInit creates the global heap and only
 * the matching last quvQonArchTerm destroys it. A failed heap start leaves the count at 0. Failed
 * assertions print their place and condition, flush output, then abort.
 */
#include <cstdlib>

#include "platform/log.h"
#include "qon/common/quv_qon_arch.h"
#include "qon/common/quv_qon_memory.h"

namespace {

// Start-ups not yet matched by a term; never below 0.
int32_t g_archCount = 0;

}  // namespace

void quvQonPanic() {
  std::abort();
}

void _quvQonAssertFailed(const char* function, const char* file, int line, const char* condition) {
  platform::Printf("Assertion in %s(%s:%d): %s(%s)\n", function, file, line, "ASSERT", condition);
  platform::FlushOutput();
  quvQonPanic();
}

int32_t quvQonArchInit() {
  if (g_archCount != 0) {
    ++g_archCount;
    return 0;
  }
  int32_t rc = quvQonGlobalHeapInit(kQuvQonGlobalHeapSize);
  if (rc < 0) return rc;
  g_archCount = 1;
  return 0;
}

void quvQonArchTerm() {
  if (g_archCount <= 0) return;
  if (--g_archCount == 0) quvQonGlobalHeapTerm();
}
