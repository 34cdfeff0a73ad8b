# bench/pyrk_paramdb: the task parameter database beside python3's sqlite3 (rollback journal and
# WAL, synchronous=FULL).
add_executable(bench_pyrk_paramdb ${CMAKE_CURRENT_LIST_DIR}/pyrk_paramdb.cc)
target_link_libraries(bench_pyrk_paramdb PRIVATE quv_pyrk_base)
set_target_properties(bench_pyrk_paramdb PROPERTIES
  OUTPUT_NAME pyrk_paramdb RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
