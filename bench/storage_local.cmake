# bench/storage_local: the local storage back end's contents written and read in 64 KiB pieces
# beside dd, and a folder of 10,000 files listed item by item beside find.
add_executable(bench_storage_local ${CMAKE_CURRENT_LIST_DIR}/storage_local.cc)
target_link_libraries(bench_storage_local PRIVATE quv_storage quv_netctl_info_absent)
set_target_properties(bench_storage_local PROPERTIES
  OUTPUT_NAME storage_local RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
