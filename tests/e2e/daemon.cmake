# The daemon as a process: the binary started on temporary roots with a scaled clock.
if(NOT QUV_TESTS)
  return()
endif()
add_executable(quvyolcore_rows ${CMAKE_CURRENT_LIST_DIR}/daemon_rows_main.cc)
target_link_libraries(quvyolcore_rows PRIVATE quv_daemon)

quv_test(daemon_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_test.cc
  DEPS quv_regwriter
  TIMEOUT 120)
add_dependencies(daemon_e2e_test quvyolcore quvyolcore_rows quv_regwrite quv_calist)
target_compile_definitions(daemon_e2e_test PRIVATE
  QUV_DAEMON_BINARY="$<TARGET_FILE:quvyolcore>"
  QUV_ROWS_BINARY="$<TARGET_FILE:quvyolcore_rows>"
  QUV_REGWRITE_BINARY="$<TARGET_FILE:quv_regwrite>")

# The daemon never imports the host's reboot, clock setting or mount calls; the probe, which
# does, shows that the check sees an import.
add_test(NAME daemon_forbidden_imports
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/check-imports $<TARGET_FILE:quvyolcore>)
add_executable(forbidden_imports_probe ${CMAKE_CURRENT_LIST_DIR}/forbidden_imports_probe.cc)
add_test(NAME daemon_forbidden_imports_check_catches
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/check-imports $<TARGET_FILE:forbidden_imports_probe>)
set_tests_properties(daemon_forbidden_imports_check_catches PROPERTIES
  PASS_REGULAR_EXPRESSION "imports: mount")
