# fuzz/xml_sax: the core SAX scanner fed in random pieces, checked against the whole document.
# (The target name differs from bench/xml_sax's; the program is called xml_sax all the same.)
quv_fuzz(fuzz_xml_sax SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_sax.cc DEPS quv_xmlcore)
set_target_properties(fuzz_xml_sax PROPERTIES OUTPUT_NAME xml_sax)
