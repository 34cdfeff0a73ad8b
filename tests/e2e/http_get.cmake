# bench/http_get run the way a user runs it: roots given for https only, failures told in words.
if(NOT QUV_TESTS OR QUV_FUZZ)
  return()
endif()
quv_test(http_get_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_get_test.cc
  TIMEOUT 120)
add_dependencies(http_get_e2e_test bench_http_get)
target_compile_definitions(http_get_e2e_test PRIVATE
  QUV_HTTP_GET_BINARY="$<TARGET_FILE:bench_http_get>")
