# bench/oauth_upload: the upload back ends beside their peers in one program: a YouTube upload cut
# at half and resumed beside curl (youtube_upload.cc), then OAuth signatures of the Twitter back end
# beside python3-oauthlib. Needs the test helpers (certificates, a root of its own), so only with
# QUV_TESTS. Build it in a release tree: figures from a sanitizer build would mean nothing.
if(TARGET quv_testsupport AND TARGET quv_calistwriter AND NOT QUV_FUZZ)
  add_executable(bench_oauth_upload ${CMAKE_CURRENT_LIST_DIR}/oauth_upload.cc
                 ${CMAKE_CURRENT_LIST_DIR}/youtube_upload.cc)
  target_include_directories(bench_oauth_upload PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_compile_definitions(bench_oauth_upload PRIVATE QUV_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
  target_link_libraries(bench_oauth_upload PRIVATE quv_storage quv_regwriter quv_calistwriter
                        quv_netctl_info_absent quv_testsupport)
  set_target_properties(bench_oauth_upload PROPERTIES
    OUTPUT_NAME oauth_upload RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
