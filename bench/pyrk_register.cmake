# bench/pyrk_register: durable task registrations and the service heap held by registered tasks;
# registration and unregistration through the task manager.
add_executable(bench_pyrk_register ${CMAKE_CURRENT_LIST_DIR}/pyrk_register.cc)
target_link_libraries(bench_pyrk_register PRIVATE quv_pyrk_service quv_pyrk_tasks quv_pyrk_acts
  quv_pyrk_cdn quv_bench_netctl_ready)
set_target_properties(bench_pyrk_register PROPERTIES
  OUTPUT_NAME pyrk_register RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
