// The act of a Tesvin task whose content is host-emulated (Tesvin type 3): nothing is
// transferred. It sets the task's stored language mask (key 403) on the task's progressive-
// install state, listens to the state, and holds its worker, one second at a time, until the task
// is cancelled (0x8099000B). Nothing publishes a state for such a task, so in the daemon its run
// ends at once: "[PYRK] ERROR [1006][34]" and 0x80990008.
#pragma once

#include "pyrk/acts/obr_act.h"
#include "pyrk/acts/obr_tesvin_install_speed_handler.h"
#include "pyrk/acts/obr_tesvin_state.h"

namespace obr {

class ObrTaskTesvin;

class ObrActTesvinEmu : public ObrAct, public IObrTesvinListener {
 public:
  explicit ObrActTesvinEmu(ObrTaskTesvin& task);
  ~ObrActTesvinEmu() override = default;

  void onChunkStatusChanged(const obrvector<int8_t>&) override {}
  void onToDoListChanged() override {}
  void onLanguageMaskChanged() override {}
  // 1 or 2: resume; 0: suspend.
  void onInstallSpeedChanged(int speed) override;

 protected:
  int preProcess() override;
  int mainProcess() override;
  void postProcess() override;
  void onCancelled() override { m_speedHandler.Cancel(); }

 private:
  // The task's state when it is one that takes listeners.
  ObrTesvinState* listenedState() const;

  ObrTaskTesvin& m_taskTesvin;
  // Over no state in particular: it keeps none.
  ObrTesvinInstallSpeedHandler m_speedHandler;
  ObrTesvinState* m_listened = nullptr;  // where the act is a listener
};

}  // namespace obr
