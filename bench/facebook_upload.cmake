# bench/facebook_upload: uploads through FacebookContent::Write beside curl -F to one TLS sink.
# Needs the test helpers (certificates, a root), so only with QUV_TESTS. Build it in a release
# tree: figures from a sanitizer build would mean nothing.
if(TARGET quv_testsupport AND TARGET quv_calistwriter AND NOT QUV_FUZZ)
  add_executable(bench_facebook_upload ${CMAKE_CURRENT_LIST_DIR}/facebook_upload.cc)
  target_include_directories(bench_facebook_upload PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_facebook_upload PRIVATE quv_storage quv_calistwriter quv_testsupport)
  set_target_properties(bench_facebook_upload PROPERTIES
    OUTPUT_NAME facebook_upload RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
