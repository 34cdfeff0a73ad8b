# bench/pyrk_package: a 1 GiB package through the package act from USB storage beside tar and
# dpkg-deb, and from nginx beside curl, in one run.
if(QUV_FUZZ)
  return()
endif()
add_executable(bench_pyrk_package ${CMAKE_CURRENT_LIST_DIR}/pyrk_package.cc)
target_include_directories(bench_pyrk_package PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_pyrk_package PRIVATE quv_pyrk_acts quv_pyrk_cdn quv_bench_netctl_ready
  quv_testsupport)
set_target_properties(bench_pyrk_package PROPERTIES
  OUTPUT_NAME pyrk_package RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
