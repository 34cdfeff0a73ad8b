# The URI routines (with the round trip of parse and build) and Base64 on outside input.
quv_fuzz(fuzz_uri SOURCES ${CMAKE_CURRENT_LIST_DIR}/uri.cc DEPS quv_http quv_netctl_info_absent)
quv_fuzz(fuzz_base64 SOURCES ${CMAKE_CURRENT_LIST_DIR}/base64.cc DEPS quv_ssl)
