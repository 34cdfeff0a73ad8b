# bench/pyrk_upload: 256 MiB through the Facebook upload act (test credentials) to a TLS sink
# that answers as the Graph API does, beside curl -F posting the same file to it. Needs the test
# helpers (certificates, a root, the token double). Build it in a release tree.
if(QUV_FUZZ OR NOT TARGET quv_testsupport OR NOT TARGET quv_calistwriter)
  return()
endif()
add_executable(bench_pyrk_upload ${CMAKE_CURRENT_LIST_DIR}/pyrk_upload.cc)
target_include_directories(bench_pyrk_upload PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_pyrk_upload PRIVATE quv_pyrk_acts quv_pyrk_cdn
  quv_bench_netctl_ready quv_token_double quv_testsupport quv_calistwriter)
set_target_properties(bench_pyrk_upload PROPERTIES
  OUTPUT_NAME pyrk_upload RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
