// Redirects and the permanent-redirect cache. Until they are built, no request follows a
// redirect: the 3xx response is delivered to the caller as it came.
#include "http/http_internal.h"

int32_t _quvHttpReferRedirectCache(QuvHttpRequest*) {
  return 0;
}

int32_t _quvHttpNeedRetryTransWithRedirectConn(QuvHttpRequest*) {
  return 0;
}

int32_t _quvHttpPrepareRedirect(QuvHttpRequest*) {
  return kQuvHttpErrorInternal;  // unreachable while no redirect is followed
}
