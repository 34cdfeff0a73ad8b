# fuzz/xml_sax: the core SAX scanner fed in random pieces, checked against the whole document.
# fuzz/xml_dom: the document builder and the text writer, built, written and built again.
# (The target names differ from the benchmarks'; the programs are called xml_sax and xml_dom.)
foreach(part sax dom)
  quv_fuzz(fuzz_xml_${part} SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_${part}.cc DEPS quv_xmlcore)
  set_target_properties(fuzz_xml_${part} PROPERTIES OUTPUT_NAME xml_${part})
endforeach()
