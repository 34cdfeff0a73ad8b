# The progressive-install engine's XML documents read from files: the file parser with the
# status document's reader, and with a reader that tries every lookup of the handler base.
quv_fuzz(fuzz_pyrk_tesvin_xml
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pyrk_tesvin_xml.cc
  DEPS quv_pyrk_tesvin quv_netctl_info_absent)
