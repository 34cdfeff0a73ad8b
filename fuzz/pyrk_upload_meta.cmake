# The upload acts' parameter file (JSON): any bytes as the file, read as a run reads it. The acts
# stand on the transfer service, whose objects are linked whole (as for pyrk_sync_call).
quv_fuzz(fuzz_pyrk_upload_meta
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pyrk_upload_meta.cc $<TARGET_OBJECTS:quv_netctl>
  DEPS quv_pyrk_service quv_pyrk_acts quv_pyrk_cdn quv_netctl)
