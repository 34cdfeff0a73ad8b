# The daemon in a network namespace: discovery answers and the companion wake.
if(NOT QUV_TESTS)
  return()
endif()
quv_test(discovery_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_test.cc
  DEPS quv_regwriter
  TIMEOUT 120)
add_dependencies(discovery_e2e_test quvyolcore)
target_compile_definitions(discovery_e2e_test PRIVATE
  QUV_DAEMON_BINARY="$<TARGET_FILE:quvyolcore>")
