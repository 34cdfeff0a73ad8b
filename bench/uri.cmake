# bench/uri: URL parse and rebuild beside libcurl's URL API, Base64 beside OpenSSL's block
# encoder, in one run. Figures from a fuzzing build would mean nothing.
if(QUV_FUZZ)
  return()
endif()
find_package(CURL QUIET)
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(CURL_FOUND AND OpenSSL_FOUND)
  add_executable(bench_uri ${CMAKE_CURRENT_LIST_DIR}/uri.cc)
  target_link_libraries(bench_uri PRIVATE quv_http quv_ssl CURL::libcurl OpenSSL::Crypto)
  set_target_properties(bench_uri PROPERTIES
    OUTPUT_NAME uri RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
