# bench/pyrk_restore: the service's start-up restore of full queues, its time and service heap.
add_executable(bench_pyrk_restore ${CMAKE_CURRENT_LIST_DIR}/pyrk_restore.cc)
target_link_libraries(bench_pyrk_restore PRIVATE quv_pyrk_service quv_pyrk_acts quv_pyrk_cdn
  quv_bench_netctl_ready)
set_target_properties(bench_pyrk_restore PROPERTIES
  OUTPUT_NAME pyrk_restore RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
