// Event handles of non-blocking mode. Until they are built no request can be attached to one,
// so there is nothing to register: a non-blocking caller calls again after kQuvHttpErrorWouldBlock
// and each call goes on as far as its sockets allow.
#include "http/http_internal.h"

int32_t _quvHttpEpollBindNet(QuvHttpRequest*, int, uint32_t) {
  return 0;
}

int32_t _quvHttpEpollRebindNet(void*, int, uint32_t) {
  return 0;
}

int32_t _quvHttpEpollUnbindNet(void*, int) {
  return 0;
}
