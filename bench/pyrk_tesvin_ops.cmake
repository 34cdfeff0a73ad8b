# bench/pyrk_tesvin_ops: the task manager's Tesvin calls by handle while the task's engine takes
# a transfer's progress, and reverts of a 1,000-chunk package. The package comes from the tests'
# own builders, compiled in.
add_executable(bench_pyrk_tesvin_ops ${CMAKE_CURRENT_LIST_DIR}/pyrk_tesvin_ops.cc
  ${CMAKE_SOURCE_DIR}/tests/support/qesk_table.cc ${CMAKE_SOURCE_DIR}/tests/support/pkg_header.cc)
target_include_directories(bench_pyrk_tesvin_ops PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_pyrk_tesvin_ops PRIVATE quv_pyrk_service quv_pyrk_acts quv_pyrk_cdn
  quv_bench_netctl_ready quv_regwriter)
set_target_properties(bench_pyrk_tesvin_ops PROPERTIES
  OUTPUT_NAME pyrk_tesvin_ops RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
