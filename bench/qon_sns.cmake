# bench/qon_sns: link-status calls of the social-network service beside libcurl asking the same
# URL, each on a new TLS connection to one nginx; and the FQL permission reader's speed on a 1 MiB
# answer in 1,024-byte pieces, the account manager started whole (a signed-in user whose token is
# cached). Needs the test helpers, so only with QUV_TESTS. Build it in a release tree.
find_package(CURL QUIET)
if(TARGET quv_testsupport AND TARGET quv_calistwriter AND CURL_FOUND AND NOT QUV_FUZZ)
  add_executable(bench_qon_sns ${CMAKE_CURRENT_LIST_DIR}/qon_sns.cc)
  target_include_directories(bench_qon_sns PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_qon_sns PRIVATE quv_qon_sns quv_qon_manager quv_regwriter quv_calistwriter
    quv_testsupport CURL::libcurl)
  set_target_properties(bench_qon_sns PROPERTIES
    OUTPUT_NAME qon_sns RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
