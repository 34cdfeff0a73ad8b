# bench/qon_base64: the online-service Base64 (both alphabets) beside OpenSSL's block codec, in
# one run. Figures from a fuzzing build would mean nothing.
if(QUV_FUZZ)
  return()
endif()
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(OpenSSL_FOUND)
  add_executable(bench_qon_base64 ${CMAKE_CURRENT_LIST_DIR}/qon_base64.cc)
  target_link_libraries(bench_qon_base64 PRIVATE quv_qon_common OpenSSL::Crypto)
  set_target_properties(bench_qon_base64 PROPERTIES
    OUTPUT_NAME qon_base64 RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
