// Cookies. Until the cookie jar is built, requests carry no Cookie field and Set-Cookie fields
// are left in the response header unread.
#include "http/http_internal.h"

int32_t _quvHttpAddCookieHeader(QuvHttpRequest*) {
  return 0;
}

int32_t _quvHttpRecvCookies(QuvHttpRequest*, QuvHttpConnection*) {
  return 0;
}
