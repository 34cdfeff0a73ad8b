# bench/pyrk_download: one download through the transfer service's HTTP reader, resumable from
# what OUT already holds, for bench/pyrk_download_compare to run beside curl against nginx.
if(QUV_FUZZ)
  return()
endif()
add_executable(bench_pyrk_download ${CMAKE_CURRENT_LIST_DIR}/pyrk_download.cc)
target_link_libraries(bench_pyrk_download PRIVATE quv_pyrk_base quv_calistwriter)
set_target_properties(bench_pyrk_download PROPERTIES
  OUTPUT_NAME pyrk_download RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
