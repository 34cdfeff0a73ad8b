# bench/youtube_upload: a YouTube upload cut at half and resumed through YoutubeContent, beside
# curl doing the same with the status query and Content-Range, against one TLS sink. Needs the
# test helpers (certificates, a root), so only with QUV_TESTS. Build it in a release tree: figures
# from a sanitizer build would mean nothing.
if(TARGET quv_testsupport AND TARGET quv_calistwriter AND NOT QUV_FUZZ)
  add_executable(bench_youtube_upload ${CMAKE_CURRENT_LIST_DIR}/youtube_upload.cc)
  target_include_directories(bench_youtube_upload PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_youtube_upload PRIVATE quv_storage quv_calistwriter quv_testsupport
                        quv_netctl_info_absent)
  set_target_properties(bench_youtube_upload PROPERTIES
    OUTPUT_NAME youtube_upload RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
