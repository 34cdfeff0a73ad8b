# bench/pyrk_manager: the task manager's lookups and predicate walks over full queues, and a
# broadcast to sixteen listeners.
add_executable(bench_pyrk_manager ${CMAKE_CURRENT_LIST_DIR}/pyrk_manager.cc)
target_link_libraries(bench_pyrk_manager PRIVATE quv_pyrk_service quv_pyrk_acts quv_pyrk_cdn
  quv_bench_netctl_ready)
set_target_properties(bench_pyrk_manager PROPERTIES
  OUTPUT_NAME pyrk_manager RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
