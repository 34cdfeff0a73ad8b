# Connection control: time from a connect request to the address obtained against dnsmasq,
# beside busybox udhcpc, and memory over retry cycles (needs root and network namespaces; builds
# with the test support library).
if(TARGET quv_testsupport)
  add_executable(connect_bench ${CMAKE_CURRENT_LIST_DIR}/connect.cc)
  target_include_directories(connect_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(connect_bench PRIVATE quv_netctl quv_regwriter quv_testsupport)
endif()
