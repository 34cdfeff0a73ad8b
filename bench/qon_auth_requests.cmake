# bench/qon_auth_requests: password grants, authorization-code requests and user-information reads
# through the authentication client beside libcurl making the same requests, each on a new TLS
# connection to one nginx. Needs the test helpers (peers, certificates, a root), so only with
# QUV_TESTS. Build it in a release tree.
find_package(CURL QUIET)
if(TARGET quv_testsupport AND TARGET quv_calistwriter AND CURL_FOUND AND NOT QUV_FUZZ)
  add_executable(bench_qon_auth_requests ${CMAKE_CURRENT_LIST_DIR}/qon_auth_requests.cc)
  target_include_directories(bench_qon_auth_requests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_qon_auth_requests PRIVATE quv_qon_auth quv_regwriter quv_calistwriter
    quv_testsupport CURL::libcurl)
  set_target_properties(bench_qon_auth_requests PROPERTIES
    OUTPUT_NAME qon_auth_requests RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
