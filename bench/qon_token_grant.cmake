# bench/qon_token_grant: authorization-code grants through the token client beside libcurl posting
# the same form, each on a new TLS connection to one nginx. Needs the test helpers (peers,
# certificates, a root), so only with QUV_TESTS. Build it in a release tree.
find_package(CURL QUIET)
if(TARGET quv_testsupport AND TARGET quv_calistwriter AND CURL_FOUND AND NOT QUV_FUZZ)
  add_executable(bench_qon_token_grant ${CMAKE_CURRENT_LIST_DIR}/qon_token_grant.cc)
  target_include_directories(bench_qon_token_grant PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_qon_token_grant PRIVATE quv_qon_auth quv_regwriter quv_calistwriter
    quv_testsupport CURL::libcurl)
  set_target_properties(bench_qon_token_grant PROPERTIES
    OUTPUT_NAME qon_token_grant RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
