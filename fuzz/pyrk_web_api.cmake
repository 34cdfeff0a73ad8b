# The commerce web API's answers: any bytes as an answer body, read in pieces as a request reads
# it, then by the entitlement or the notification reader.
quv_fuzz(fuzz_pyrk_web_api
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pyrk_web_api.cc
  DEPS quv_pyrk_qon quv_netctl_info_absent)
