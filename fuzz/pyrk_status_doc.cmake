# The progressive-install status document's reader on arbitrary text in arbitrary pieces.
quv_fuzz(fuzz_pyrk_status_doc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pyrk_status_doc.cc
  DEPS quv_pyrk_tesvin quv_netctl_info_absent)
