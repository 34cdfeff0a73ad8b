# bench/update_task: one update task driving a 1 GiB image through the running transfer service
# beside curl against nginx on loopback, and the CPU of a task parked in phase 5.
if(QUV_FUZZ)
  return()
endif()
add_executable(bench_update_task ${CMAKE_CURRENT_LIST_DIR}/update_task.cc)
target_include_directories(bench_update_task PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_update_task PRIVATE quv_update quv_pyrk_service quv_pyrk_acts
  quv_pyrk_cdn quv_bench_netctl_ready)
set_target_properties(bench_update_task PROPERTIES
  OUTPUT_NAME update_task RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
