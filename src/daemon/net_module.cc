#include "daemon/net_module.h"

#include "net/ctl/quv_netapctl.h"
#include "net/ctl/quv_netctl.h"
#include "net/libnet/quv_net.h"

namespace quv::daemon {

int32_t netInit() {
  int32_t rc = quvNetInit();
  if (rc < 0) return rc;
  rc = quvNetApctlInitHul(kNetThreadStackSize, kNetThreadPriority);
  if (rc < 0) {
    quvNetTerm();
    return rc;
  }
  rc = quvNetCtlInitHul(kNetThreadStackSize, kNetThreadPriority, kNetThreadStackSize,
                        kNetThreadPriority);
  if (rc < 0) {
    // The access point's thread must not outlive the socket library it waits on.
    quvNetApctlTermHul();
    quvNetTerm();
    return rc;
  }
  quvNetCtlConnectWithRetryHul();
  quvNetApctlStartWithRetryHul();
  return 0;
}

int32_t netTerm() {
  quvNetCtlTermHul();
  quvNetApctlTermHul();
  return quvNetTerm();
}

}  // namespace quv::daemon
