// The game-patch check that a game download asks for once its header is checked: a job queued on
// the service's job thread. The job carries the content id and does nothing when it runs: this
// system makes no patch check.
#pragma once

#include <cstdint>

#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_job.h"

namespace obr {

class ObrJobPatchChecker : public ObrJob {
 public:
  struct PatchCheckParam {
    obrstring contentId;
    uint8_t flag = 0;
  };

  explicit ObrJobPatchChecker(const PatchCheckParam& param)
      : ObrJob(""), m_contentId(param.contentId), m_flag(param.flag) {}

  int Run() override { return 0; }
  static int CheckGamePatch() { return 0; }

  const obrstring& contentId() const { return m_contentId; }
  uint8_t flag() const { return m_flag; }

 private:
  obrstring m_contentId;
  uint8_t m_flag;
};

// Queues a patch-check job for the content id (flag 1): 0, kObrErrNoMemory, or the job manager's
// refusal (kObrErrFailed when its queue is full, kObrErrNotStarted without a manager).
int RequestPatchCheck(const obrstring& contentId);

}  // namespace obr
