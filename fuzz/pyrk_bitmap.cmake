# Block bitmap files on arbitrary bytes: both bitmaps' open and their bit operations.
quv_fuzz(fuzz_pyrk_bitmap
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pyrk_bitmap.cc
  DEPS quv_pyrk_tesvin quv_netctl_info_absent)
