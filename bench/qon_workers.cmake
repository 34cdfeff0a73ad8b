# bench/qon_workers: forced token updates of five users through the account manager's workers
# (1 and 5) against the scripted account server with 20 ms of latency per answer, beside curl
# --parallel --parallel-max 5 sending the same requests. Needs the test helpers, so only with
# QUV_TESTS. Build it in a release tree.
if(TARGET quv_testsupport AND TARGET quv_calistwriter AND NOT QUV_FUZZ)
  add_executable(bench_qon_workers ${CMAKE_CURRENT_LIST_DIR}/qon_workers.cc)
  target_include_directories(bench_qon_workers PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_qon_workers PRIVATE quv_qon_manager quv_regwriter
    quv_calistwriter quv_testsupport)
  set_target_properties(bench_qon_workers PROPERTIES
    OUTPUT_NAME qon_workers RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
