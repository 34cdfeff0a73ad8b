# The package header parse and the entry lookup on arbitrary bytes.
quv_fuzz(fuzz_pyrk_pkg_header
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pyrk_pkg_header.cc
  DEPS quv_pyrk_qon quv_netctl_info_absent)
