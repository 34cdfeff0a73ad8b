# The HTTP client's response reading: the header parsers, the transaction's receive and the
# body decoders (chunks, gzip). quv_http is instrumented in uri.cmake.
quv_fuzz(http_response SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_response.cc DEPS quv_http)
# The cookie jar: import blocks and Set-Cookie values, with an export round trip.
quv_fuzz(http_cookie SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_cookie.cc DEPS quv_http)
