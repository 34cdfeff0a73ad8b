// The account-service fuzz targets link the HTTP client but not connection control; nothing in
// them asks it for a proxy.
#include "net/ctl/quv_netctl.h"

extern "C" int32_t quvNetCtlGetInfoHul(int, QuvNetCtlInfo* info) {
  info->value = 0;
  return 0;
}
