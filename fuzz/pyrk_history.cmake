# The transfer history's files: any bytes as the current copy, read, appended to and reset.
quv_fuzz(fuzz_pyrk_history
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pyrk_history.cc
  DEPS quv_pyrk_base quv_netctl_info_absent)
