# The update-list reader on arbitrary bytes in arbitrary pieces, the records read back through
# the queries.
quv_fuzz(fuzz_update_list
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_list.cc
  DEPS quv_update quv_regwriter quv_netctl_info_absent)
