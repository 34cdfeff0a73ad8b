# bench/pyrk_executor: wake-up latency of a worker, no-op tasks per second through the five
# download workers, and the CPU that idle workers use.
add_executable(bench_pyrk_executor ${CMAKE_CURRENT_LIST_DIR}/pyrk_executor.cc)
target_link_libraries(bench_pyrk_executor PRIVATE quv_pyrk_tasks quv_pyrk_acts quv_pyrk_cdn
  quv_bench_netctl_ready)
set_target_properties(bench_pyrk_executor PROPERTIES
  OUTPUT_NAME pyrk_executor RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
