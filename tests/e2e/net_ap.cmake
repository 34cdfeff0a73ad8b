# The daemon in a network namespace with both controls: the connection over eth0 by DHCP and the
# access point on wlan1 serving a station.
if(NOT QUV_TESTS)
  return()
endif()
quv_test(net_ap_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_ap_test.cc
  DEPS quv_regwriter
  TIMEOUT 120)
add_dependencies(net_ap_e2e_test quvyolcore)
target_compile_definitions(net_ap_e2e_test PRIVATE
  QUV_DAEMON_BINARY="$<TARGET_FILE:quvyolcore>")
