# bench/pyrk_files: the transfer service's file copy beside dd (32 KiB blocks) and cp.
add_executable(bench_pyrk_files ${CMAKE_CURRENT_LIST_DIR}/pyrk_files.cc)
target_link_libraries(bench_pyrk_files PRIVATE quv_pyrk_base)
set_target_properties(bench_pyrk_files PROPERTIES
  OUTPUT_NAME pyrk_files RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
