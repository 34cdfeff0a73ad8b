# bench/xml_sax FILE ITERATIONS: the high-level SAX parser beside expat, fed in 512-byte pieces
# and in one piece.
find_package(EXPAT QUIET)
if(EXPAT_FOUND)
  add_executable(xml_sax ${CMAKE_CURRENT_LIST_DIR}/xml_sax.cc)
  target_include_directories(xml_sax PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(xml_sax PRIVATE quv_xml quv_platform EXPAT::EXPAT)
endif()
