# The transfer service's JSON requests: every id with any request text, the service without its
# workers (the acts are the test doubles: no worker ever runs one).
quv_fuzz(fuzz_pyrk_sync_call
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pyrk_sync_call.cc
  DEPS quv_pyrk_service quv_act_double quv_pyrk_cdn quv_netctl_info_absent)
