# bench/pyrk_image: a system-software image of several items through the image act, resumable
# from what OUTDIR already holds, for bench/pyrk_image_compare to run beside wget, aria2c and curl
# against nginx, on tmpfs and on disk.
if(QUV_FUZZ)
  return()
endif()
add_executable(bench_pyrk_image ${CMAKE_CURRENT_LIST_DIR}/pyrk_image.cc)
target_include_directories(bench_pyrk_image PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_pyrk_image PRIVATE quv_pyrk_tasks quv_pyrk_acts quv_pyrk_cdn
  quv_bench_netctl_ready)
set_target_properties(bench_pyrk_image PROPERTIES
  OUTPUT_NAME pyrk_image RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
