/*
 * Polls connection control's state once per second on the caller's thread. waitIpObtained checks
 * the cancel object before each poll, while isValid works through a fixed number of polls.
 */
#include "pyrk/base/obr_net_check.h"

#include "mox/cancel.h"
#include "net/ctl/quv_netctl.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"

namespace obr::util {
namespace {

constexpr unsigned kPollIntervalMs = 1000;
constexpr int kStateDisconnected = 0;
constexpr int kStateObtained = 3;

}  // namespace

int ObrNetCheck::waitIpObtained(const CancelObj* cancel) {
  return waitIpObtained(-1, cancel);
}

int ObrNetCheck::waitIpObtained(int count, const CancelObj* cancel) {
  if (count == 0) return kObrErrNoIpAddress;
  for (;;) {
    if (cancel && cancel->IsCanceled()) return kObrErrCanceled;
    int state = kStateDisconnected;
    int rc = quvNetCtlGetStateHul(&state);
    if (rc != 0) return rc;
    if (state == kStateObtained) return 0;
    // A positive count drops only on disconnected polls, so with count 2 the second disconnected
    // poll returns kObrErrNoIpAddress; a negative count is never decremented.
    if (state == kStateDisconnected && count > 0 && --count == 0) return kObrErrNoIpAddress;
    ObrUT::sleep(kPollIntervalMs);
  }
}

bool ObrNetCheck::isValid(unsigned count, int& result) {
  result = kObrErrNoIpAddress;
  // count + 1 polls in 32 bits: 0xFFFFFFFF wraps to none.
  unsigned polls = count + 1u;
  for (unsigned i = 0; i < polls; ++i) {
    int state = kStateDisconnected;
    int rc = quvNetCtlGetStateHul(&state);
    if (rc != 0) {
      result = rc;
      return false;
    }
    if (state == kStateDisconnected) return false;
    if (state == kStateObtained) {
      result = 0;
      return true;
    }
    ObrUT::sleep(kPollIntervalMs);
  }
  return false;
}

}  // namespace obr::util
