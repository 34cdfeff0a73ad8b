// The "VyrCore" module of the daemon: the online-service runtime, the account manager with its
// local users, and the social-network account service, started in that order and stopped in the
// reverse order. Log lines carry "[QuvVyrCore] <function>() ".
#pragma once

#include <cstdint>

extern "C" {

// 0, or the first failing step's code (the steps done before it undone).
int32_t quvVyrCoreInit();
// Stops what was started, logging a failing stop; always 0.
int32_t quvVyrCoreTerm();

}  // extern "C"

namespace QuvQonManager {

// The steps of the module, for a test that makes one fail or records the order: null restores
// the real ones.
struct VyrCoreSteps {
  int32_t (*archInit)();
  void (*archTerm)();
  int32_t (*managerInit)();
  int32_t (*syncUsers)();
  int32_t (*managerTerm)();
  int32_t (*snsInit)();
  int32_t (*snsTerm)();
};
void SetVyrCoreStepsForTest(const VyrCoreSteps* steps);
// The module's state word: 0x1 runtime, 0x2 account manager, 0x80000 social-network service.
uint32_t VyrCoreStateForTest();

}  // namespace QuvQonManager
