# bench/pyrk_chunks: the chunk transfer loop over a split package from nginx at full speed, for
# bench/pyrk_chunks_compare to run beside aria2c and curl.
if(QUV_FUZZ OR NOT TARGET quv_testsupport)
  return()
endif()
add_executable(bench_pyrk_chunks ${CMAKE_CURRENT_LIST_DIR}/pyrk_chunks.cc
  ${CMAKE_SOURCE_DIR}/tests/support/qesk_table.cc)
target_include_directories(bench_pyrk_chunks PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_pyrk_chunks PRIVATE quv_pyrk_tesvin quv_bench_netctl_ready
  quv_pyrk_acts quv_pyrk_cdn)
set_target_properties(bench_pyrk_chunks PROPERTIES
  OUTPUT_NAME pyrk_chunks RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
