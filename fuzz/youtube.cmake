# The YouTube back end's outside input: any bytes as a suspended-upload record read in pieces by
# Deserialize, and as a status query's Range value.
quv_fuzz(fuzz_youtube
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/youtube.cc
  DEPS quv_storage quv_netctl_info_absent)
set_target_properties(fuzz_youtube PROPERTIES OUTPUT_NAME youtube)
