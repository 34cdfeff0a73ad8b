# The transfer service's JSON requests: every id with any request text, the service without its
# workers (the daemon's acts are linked, but no worker ever runs one). The service's foundation
# asks the network control for its state: its objects are linked whole, ahead of the archives.
quv_fuzz(fuzz_pyrk_sync_call
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pyrk_sync_call.cc $<TARGET_OBJECTS:quv_netctl>
  DEPS quv_pyrk_service quv_pyrk_acts quv_pyrk_cdn quv_netctl)
