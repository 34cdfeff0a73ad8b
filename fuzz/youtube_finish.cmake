# The YouTube back end's reading of the final answer of an upload: any bytes as the answer body.
quv_fuzz(fuzz_youtube_finish
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/youtube_finish.cc
  DEPS quv_storage quv_netctl_info_absent)
