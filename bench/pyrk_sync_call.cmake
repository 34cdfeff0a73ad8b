# bench/pyrk_sync_call: JSON requests through quvPyrkSyncCall beside the direct download calls.
add_executable(bench_pyrk_sync_call ${CMAKE_CURRENT_LIST_DIR}/pyrk_sync_call.cc)
target_link_libraries(bench_pyrk_sync_call PRIVATE quv_pyrk_service quv_pyrk_acts quv_pyrk_cdn
  quv_bench_netctl_ready)
set_target_properties(bench_pyrk_sync_call PROPERTIES
  OUTPUT_NAME pyrk_sync_call RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
