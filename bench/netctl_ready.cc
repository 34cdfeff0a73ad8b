// Connection control as the transfer benchmarks see it, which run without it: the network has
// its address (state 3) and no proxy.
#include <cstring>

#include "net/ctl/quv_netctl.h"

extern "C" int32_t quvNetCtlGetStateHul(int* state) {
  *state = 3;
  return 0;
}

extern "C" int32_t quvNetCtlGetInfoHul(int, QuvNetCtlInfo* info) {
  std::memset(info, 0, sizeof *info);
  return 0;
}
