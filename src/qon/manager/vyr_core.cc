// The "VyrCore" module: start in order, undo on the first failure, stop in the reverse order.
#include <cstdio>

#include "platform/log.h"
#include "qon/common/quv_qon_arch.h"
#include "qon/manager/quv_qon_manager.h"
#include "qon/manager/quv_vyr_core.h"
#include "qon/manager/sns/quv_qon_sns.h"

namespace QuvQonManager {
namespace {

constexpr uint32_t kArchStarted = 0x1;
constexpr uint32_t kManagerStarted = 0x2;
constexpr uint32_t kSnsStarted = 0x80000;

constexpr VyrCoreSteps kRealSteps = {
    quvQonArchInit,       quvQonArchTerm,   quvQonManagerHulInit, quvQonManagerHulInitSyncUsers,
    quvQonManagerHulTerm, quvQonSnsHulInit, quvQonSnsHulTerm};

// Set only at start and stop, on the module table's thread.
uint32_t g_state = 0;
const VyrCoreSteps* g_steps = &kRealSteps;

void Log(const char* function, const char* format, const char* step, int32_t rc) {
  char message[160];
  std::snprintf(message, sizeof message, format, step, unsigned(rc));
  platform::Printf("[QuvVyrCore] %s() %s", function, message);
}

void Term() {
  const char* function = "_quvVyrCoreTerm";
  if ((g_state & kSnsStarted) != 0) {
    int32_t rc = g_steps->snsTerm();
    if (rc < 0) {
      Log(function, "%s() failed. ret = 0x%08x \n", "quvQonSnsHulTerm", rc);
    } else {
      g_state &= ~kSnsStarted;
    }
  }
  if ((g_state & kManagerStarted) != 0) {
    int32_t rc = g_steps->managerTerm();
    if (rc < 0) {
      Log(function, "%s() failed. ret = 0x%08x \n", "quvQonManagerHulTerm", rc);
    } else {
      g_state &= ~kManagerStarted;
    }
  }
  if ((g_state & kArchStarted) != 0) {
    g_steps->archTerm();
    g_state &= ~kArchStarted;
  }
  g_state = 0;
}

}  // namespace

void SetVyrCoreStepsForTest(const VyrCoreSteps* steps) {
  g_steps = steps != nullptr ? steps : &kRealSteps;
}

uint32_t VyrCoreStateForTest() {
  return g_state;
}

}  // namespace QuvQonManager

extern "C" {

int32_t quvVyrCoreInit() {
  using namespace QuvQonManager;
  const char* function = "_quvVyrCoreInit";
  struct Step {
    const char* name;
    int32_t (*run)();
    uint32_t bit;
  };
  const Step steps[] = {{"quvQonArchInit", g_steps->archInit, kArchStarted},
                        {"quvQonManagerHulInit", g_steps->managerInit, kManagerStarted},
                        {"quvQonManagerHulInitSyncUsers", g_steps->syncUsers, 0},
                        {"quvQonSnsHulInit", g_steps->snsInit, kSnsStarted}};
  for (const Step& step : steps) {
    int32_t rc = step.run();
    if (rc < 0) {
      Log(function, "%s() failed. ret = 0x%08x \n", step.name, rc);
      platform::Printf("[QuvVyrCore] %s() Failed to init VyrCore\n", "quvVyrCoreInit");
      Term();
      return rc;
    }
    g_state |= step.bit;
    Log(function, "%s() finished\n", step.name, 0);
  }
  return 0;
}

int32_t quvVyrCoreTerm() {
  QuvQonManager::Term();
  return 0;
}

}  // extern "C"
