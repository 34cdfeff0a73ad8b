# The HTTP client's response reading: the header parsers, the transaction's receive and the
# body decoders (chunks, gzip).
quv_fuzz(http_response
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_response.cc DEPS quv_http quv_netctl_info_absent)
# Authentication challenges and the authentication cache's export block.
quv_fuzz(http_auth
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_auth.cc DEPS quv_http quv_netctl_info_absent)
