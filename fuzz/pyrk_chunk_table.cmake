# Chunk tables on arbitrary bytes: the parse and every query.
quv_fuzz(fuzz_pyrk_chunk_table
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pyrk_chunk_table.cc
  DEPS quv_pyrk_tesvin quv_netctl_info_absent)
