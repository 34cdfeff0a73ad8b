// HTTP authentication. Until Basic and Digest are built, requests carry no credentials and a
// 401 or 407 response is delivered to the caller as it came.
#include "http/http_internal.h"

int32_t _quvHttpSetProxyAuthInfo(QuvHttpRequest*) {
  return 0;
}

int32_t _quvHttpSetAuthInfo(QuvHttpRequest*) {
  return 0;
}

int32_t _quvHttpNeedRetryTransWithAuthInfo(QuvHttpRequest*) {
  return 0;
}
