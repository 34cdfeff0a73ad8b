# TLS: full handshakes per second against nginx, TLS 1.2 and 1.3, beside openssl s_time -new.
# Needs the test helpers (peers, certificates), so only with QUV_TESTS. Figures from a
# sanitizer or fuzzing build would mean nothing: build it in a release tree.
if(TARGET quv_testsupport AND TARGET quv_calistwriter AND NOT QUV_FUZZ)
  add_executable(tls_bench ${CMAKE_CURRENT_LIST_DIR}/tls.cc)
  target_include_directories(tls_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(tls_bench PRIVATE quv_ssl quv_calistwriter quv_testsupport)
  add_dependencies(tls_bench quv_calist)
  target_compile_definitions(tls_bench PRIVATE QUV_SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
    QUV_CALIST_BINARY="$<TARGET_FILE:quv_calist>")
  set_target_properties(tls_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
