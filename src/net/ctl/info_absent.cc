// Connection control's information query as the daemon links it before connection control
// exists: no system HTTP proxy (the HTTP client's templates that ask for it connect directly),
// and nothing else is available yet.
#include "net/ctl/quv_netctl.h"

extern "C" int32_t quvNetCtlGetInfoHul(int code, QuvNetCtlInfo* info) {
  if (info == nullptr) return int32_t(0x80412184u);
  if (code != kQuvNetCtlInfoHttpProxy) return int32_t(0x80412108u);
  info->value = 0;
  return 0;
}
