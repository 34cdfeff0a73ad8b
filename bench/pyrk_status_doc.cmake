# bench/pyrk_status_doc: the progressive-install status document of 1,000 chunks written and
# parsed, beside xmllint and python3's xml.etree reading the same file.
add_executable(bench_pyrk_status_doc ${CMAKE_CURRENT_LIST_DIR}/pyrk_status_doc.cc)
target_include_directories(bench_pyrk_status_doc PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_pyrk_status_doc PRIVATE quv_pyrk_tesvin quv_netctl_info_absent)
set_target_properties(bench_pyrk_status_doc PROPERTIES
  OUTPUT_NAME pyrk_status_doc RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
