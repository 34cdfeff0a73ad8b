# DHCP: time to a bound lease against dnsmasq, the daemon's client beside busybox udhcpc in the
# same run (needs root and network namespaces; builds with the test support library).
if(TARGET quv_testsupport)
  add_executable(dhcp_bench ${CMAKE_CURRENT_LIST_DIR}/dhcp.cc)
  target_include_directories(dhcp_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(dhcp_bench PRIVATE quv_netconfig quv_testsupport)
endif()
