# The cookie jar: import blocks and Set-Cookie values, with an export round trip.
quv_fuzz(http_cookie
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_cookie.cc DEPS quv_http quv_netctl_info_absent)
