# Packet capture: the socket library's capture against tcpdump on the same burst (needs root and
# network namespaces; builds with the test support library).
if(TARGET quv_testsupport)
  add_executable(capture ${CMAKE_CURRENT_LIST_DIR}/capture.cc)
  target_link_libraries(capture PRIVATE quv_net quv_testsupport)
endif()
