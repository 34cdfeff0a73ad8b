# bench/pyrk_many: images of many small items in turn through the download interface of the
# running transfer service, for bench/pyrk_many_compare to run beside aria2c against nginx.
if(QUV_FUZZ)
  return()
endif()
add_executable(bench_pyrk_many ${CMAKE_CURRENT_LIST_DIR}/pyrk_many.cc)
target_include_directories(bench_pyrk_many PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_pyrk_many PRIVATE quv_pyrk_service quv_pyrk_acts quv_pyrk_cdn
  quv_bench_netctl_ready)
set_target_properties(bench_pyrk_many PROPERTIES
  OUTPUT_NAME pyrk_many RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
