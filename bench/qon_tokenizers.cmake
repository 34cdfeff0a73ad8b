# bench/qon_tokenizers [MB]: the online-service JSON and XML tokenizers beside RapidJSON's SAX
# reader and expat on the same bytes. Figures from a fuzzing build would mean nothing.
if(QUV_FUZZ)
  return()
endif()
find_path(QUV_RAPIDJSON_INCLUDE rapidjson/reader.h)
find_package(EXPAT QUIET)
if(QUV_RAPIDJSON_INCLUDE AND EXPAT_FOUND)
  add_executable(qon_tokenizers ${CMAKE_CURRENT_LIST_DIR}/qon_tokenizers.cc)
  target_include_directories(qon_tokenizers PRIVATE ${CMAKE_SOURCE_DIR}/src
    ${QUV_RAPIDJSON_INCLUDE})
  target_link_libraries(qon_tokenizers PRIVATE quv_qon_common quv_platform EXPAT::EXPAT)
endif()
