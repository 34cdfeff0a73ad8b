# bench/xml_dom [FILE [ITERATIONS]]: the document builder and text writer beside libxml2, each in a
# process of its own; without FILE on a generated document of about 30 MB.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(QUV_LIBXML2 IMPORTED_TARGET libxml-2.0)
endif()
if(QUV_LIBXML2_FOUND)
  add_executable(xml_dom ${CMAKE_CURRENT_LIST_DIR}/xml_dom.cc)
  target_link_libraries(xml_dom PRIVATE quv_xmlcore quv_platform PkgConfig::QUV_LIBXML2)
endif()
