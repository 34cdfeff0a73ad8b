# The DHCP client's readers (server messages and ARP packets) and the DHCP server's request reader
# (outside input from the network).
quv_fuzz(fuzz_dhcp SOURCES ${CMAKE_CURRENT_LIST_DIR}/dhcp.cc DEPS quv_netconfig)
target_include_directories(fuzz_dhcp PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
