# bench/pyrk_history: durable appends to the transfer history beside python3's sqlite3
# (synchronous=FULL) inserting the same records.
add_executable(bench_pyrk_history ${CMAKE_CURRENT_LIST_DIR}/pyrk_history.cc)
target_link_libraries(bench_pyrk_history PRIVATE quv_pyrk_base)
set_target_properties(bench_pyrk_history PROPERTIES
  OUTPUT_NAME pyrk_history RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
