/*
 * Runs a Tesvin act that transfers nothing. preProcess fails when the task has no state; otherwise
 * it copies the stored language mask onto that state, initialises the speed handler and, when the
 * state takes listeners, joins it. mainProcess repeats the handler's suspend step until the act is
 * cancelled. postProcess leaves the state before it finalises the handler.
 */
#include "pyrk/acts/obr_act_tesvin_emu.h"

#include "pyrk/base/obr_log.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_tesvin.h"

namespace obr {
namespace {

constexpr int kLocationNoState = 34;

}  // namespace

ObrActTesvinEmu::ObrActTesvinEmu(ObrTaskTesvin& task) : ObrAct(task), m_taskTesvin(task) {}

ObrTesvinState* ObrActTesvinEmu::listenedState() const {
  // Null when the task's state is no ObrTesvinState; preProcess then joins nothing and postProcess
  // has nothing to leave.
  return dynamic_cast<ObrTesvinState*>(m_taskTesvin.getTesvin());
}

int ObrActTesvinEmu::preProcess() {
  if (!m_taskTesvin.hasTesvin()) {
    ObrLogError(kObrUnitActTesvinEmu, kLocationNoState, "\n");
    return kObrErrFailed;
  }
  unsigned long long mask = 0;
  if (int rc = getValue(kObrParamLanguageMask, mask); rc < 0) return rc;
  if (int rc = m_taskTesvin.getTesvin()->setLanguageMask(mask); rc < 0) return rc;
  if (int rc = m_speedHandler.Initialize(); rc < 0) return rc;
  if (ObrTesvinState* state = listenedState()) {
    // Kept so that postProcess leaves the very object it joined.
    state->addListener(*this);
    m_listened = state;
  }
  return 0;
}

int ObrActTesvinEmu::mainProcess() {
  for (;;) {
    // Cancellation is checked before every suspend step; an error from DoSuspend ends the run with
    // that error.
    if (m_cancel.isCancelled()) return kObrErrCanceled;
    if (int rc = m_speedHandler.DoSuspend(); rc < 0) return rc;
  }
}

void ObrActTesvinEmu::postProcess() {
  if (m_listened) {
    m_listened->removeListener(*this);
    m_listened = nullptr;
  }
  m_speedHandler.Finalize();
}

void ObrActTesvinEmu::onInstallSpeedChanged(int speed) {
  // Any other speed value is ignored.
  if (speed == 1 || speed == 2)
    m_speedHandler.Resume();
  else if (speed == 0)
    m_speedHandler.Suspend();
}

ObrAct* NewObrActTesvinEmu(ObrTaskTesvin& task) {
  return new ObrActTesvinEmu(task);
}

}  // namespace obr
