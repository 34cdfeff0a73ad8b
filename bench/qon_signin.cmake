# bench/qon_signin: complete password sign-ins through the request core (four exchanges, each on a
# new TLS connection) with 1 and 5 flows, beside libcurl making the same requests, against one
# nginx; and the account manager heap's high-water mark. Needs the test helpers, so only with
# QUV_TESTS. Build it in a release tree.
find_package(CURL QUIET)
if(TARGET quv_testsupport AND TARGET quv_calistwriter AND CURL_FOUND AND NOT QUV_FUZZ)
  add_executable(bench_qon_signin ${CMAKE_CURRENT_LIST_DIR}/qon_signin.cc)
  target_include_directories(bench_qon_signin PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_qon_signin PRIVATE quv_qon_manager_core quv_regwriter
    quv_calistwriter quv_testsupport CURL::libcurl)
  set_target_properties(bench_qon_signin PROPERTIES
    OUTPUT_NAME qon_signin RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
