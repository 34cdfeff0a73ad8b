# bench/pyrk_download: one download as a system-image task on the task manager's download
# executor with the image act (the start-up's restore from the test support), resumable from the
# task it stores beside OUT, for bench/pyrk_download_compare to run beside curl against nginx and
# for tests/e2e/pyrk_download_test to kill again and again.
if(QUV_FUZZ OR NOT TARGET quv_testsupport)
  return()
endif()
add_executable(bench_pyrk_download ${CMAKE_CURRENT_LIST_DIR}/pyrk_download.cc)
target_include_directories(bench_pyrk_download PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_pyrk_download PRIVATE quv_pyrk_service quv_pyrk_acts quv_pyrk_cdn
  quv_bench_netctl_ready quv_run_end_watch
  quv_testsupport quv_calistwriter)
set_target_properties(bench_pyrk_download PROPERTIES
  OUTPUT_NAME pyrk_download RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
