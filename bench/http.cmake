# bench/http_get: one GET over http or https (or N on one kept-alive connection) written to a
# file, for bench/http_compare to run beside curl, wget and aria2c against one nginx on loopback.
if(QUV_FUZZ)
  return()
endif()
add_executable(bench_http_get ${CMAKE_CURRENT_LIST_DIR}/http_get.cc)
target_link_libraries(bench_http_get PRIVATE quv_http quv_ssl)
set_target_properties(bench_http_get PROPERTIES
  OUTPUT_NAME http_get RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
# bench/http_parallel_get: many GETs at once in non-blocking mode on one event handle, for
# bench/http_parallel to run beside curl --parallel against one nginx on loopback.
add_executable(bench_http_parallel ${CMAKE_CURRENT_LIST_DIR}/http_parallel.cc)
target_link_libraries(bench_http_parallel PRIVATE quv_http)
set_target_properties(bench_http_parallel PROPERTIES
  OUTPUT_NAME http_parallel_get RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
