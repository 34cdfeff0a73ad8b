# bench/qon_blocking: blocking calls of the account manager's interface, started whole over a
# user with stored credentials: GetHulToken from the cache on 64 threads, and forced token updates
# through the scripted account server beside curl sending the same requests. Needs the test
# helpers, so only with QUV_TESTS. Build it in a release tree.
if(TARGET quv_testsupport AND TARGET quv_calistwriter AND NOT QUV_FUZZ)
  add_executable(bench_qon_blocking ${CMAKE_CURRENT_LIST_DIR}/qon_blocking.cc)
  target_include_directories(bench_qon_blocking PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_qon_blocking PRIVATE quv_qon_manager quv_regwriter
    quv_calistwriter quv_testsupport)
  set_target_properties(bench_qon_blocking PROPERTIES
    OUTPUT_NAME qon_blocking RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
