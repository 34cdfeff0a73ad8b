# bench/pyrk_tasks: durable task state changes and the service heap held by restored tasks.
add_executable(bench_pyrk_tasks ${CMAKE_CURRENT_LIST_DIR}/pyrk_tasks.cc)
target_link_libraries(bench_pyrk_tasks PRIVATE quv_pyrk_tasks quv_pyrk_acts quv_pyrk_cdn
  quv_bench_netctl_ready)
set_target_properties(bench_pyrk_tasks PROPERTIES
  OUTPUT_NAME pyrk_tasks RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
