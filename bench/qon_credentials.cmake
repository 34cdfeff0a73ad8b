# bench/qon_credentials: durable rewrites of a user's "auth.dat" (write, fsync, rename, folder
# fsync) beside python3 doing the same on the same file system.
add_executable(bench_qon_credentials ${CMAKE_CURRENT_LIST_DIR}/qon_credentials.cc)
target_link_libraries(bench_qon_credentials PRIVATE quv_qon_manager quv_regwriter
  quv_netctl_info_absent)
set_target_properties(bench_qon_credentials PROPERTIES
  OUTPUT_NAME qon_credentials RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
