# bench/qon_runtime: the online-service runtime's work queue against a std::mutex and
# std::condition_variable queue, and the account manager's heap against glibc malloc.
add_executable(bench_qon_runtime ${CMAKE_CURRENT_LIST_DIR}/qon_runtime.cc)
target_link_libraries(bench_qon_runtime PRIVATE quv_qon_common)
set_target_properties(bench_qon_runtime PROPERTIES
  OUTPUT_NAME qon_runtime RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
