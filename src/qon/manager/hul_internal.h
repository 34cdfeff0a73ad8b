// What the account manager's start and stop share with its public calls: the record of what it
// holds for the life of the process, and the gate through which every public call enters.
//
// Threads and locks: the gate's own mutex guards the initialised flag's changes and the count of
// callers inside the interface; term clears the flag under it, so that no call enters after, and
// waits on it until the count is 0. Nothing else is taken under it.
#pragma once

#include <atomic>
#include <cstdint>

#include "qon/common/thread.h"
#include "qon/manager/blocking_request_mgr.h"

namespace QuvQonManager {

struct HulState {
  std::atomic<BlockingRequestMgr*> blockingRequestMgr{nullptr};
  int32_t netPoolId = -1;
  int32_t httpCtxId = 0;
  int32_t httpTemplateId = 0;
  quv::qon::Mutex* blockingMutex = nullptr;
  int32_t sslCtxId = 0;
};
HulState& Hul();

// A caller inside the interface. ok() is false when the account manager is not initialised (or
// is being ended); nothing is counted then.
class HulCall {
 public:
  HulCall();
  ~HulCall();
  HulCall(const HulCall&) = delete;
  HulCall& operator=(const HulCall&) = delete;
  bool ok() const { return m_entered; }

 private:
  bool m_entered = false;
};

// Term's first step: the flag cleared under the gate (no call enters from now on).
void CloseGate();
// Waits until every caller has left the interface.
void WaitForCallers();

// The steps of quvQonManagerHulInit, in order; a test makes one of them fail with a code.
enum class HulInitStep : int32_t {
  kNone = 0,
  kHeap,
  kNetInit,
  kNetPool,
  kSsl,
  kHttp,
  kTemplate,
  kCookie,
  kCore,
  kLoginSvc,
  kMutex,
  kBlockingRequestMgr,
  kCallbacks,
};
void SetFailingInitStepForTest(HulInitStep step, int32_t code);

}  // namespace QuvQonManager
