# The daemon in a network namespace with dnsmasq: the "Net" module connects by DHCP.
if(NOT QUV_TESTS)
  return()
endif()
quv_test(net_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_test.cc
  DEPS quv_regwriter
  TIMEOUT 120)
add_dependencies(net_e2e_test quvyolcore)
target_compile_definitions(net_e2e_test PRIVATE
  QUV_DAEMON_BINARY="$<TARGET_FILE:quvyolcore>")
