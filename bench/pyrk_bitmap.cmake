# bench/pyrk_bitmap: durable commits of the largest installed-block bitmap beside dd conv=fsync,
# and the chunk table's parse time and held service heap. The table comes from the tests' own
# builder, compiled in.
add_executable(bench_pyrk_bitmap ${CMAKE_CURRENT_LIST_DIR}/pyrk_bitmap.cc
  ${CMAKE_SOURCE_DIR}/tests/support/qesk_table.cc)
target_include_directories(bench_pyrk_bitmap PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_pyrk_bitmap PRIVATE quv_pyrk_tesvin quv_netctl_info_absent)
set_target_properties(bench_pyrk_bitmap PROPERTIES
  OUTPUT_NAME pyrk_bitmap RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
