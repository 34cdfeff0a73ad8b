# Socket library: TCP echo over loopback through quvNetSend/quvNetRecv against plain send/recv.
add_executable(net_echo ${CMAKE_CURRENT_LIST_DIR}/net_echo.cc
  ${CMAKE_CURRENT_LIST_DIR}/malloc_count.cc)
target_link_libraries(net_echo PRIVATE quv_net)
target_include_directories(net_echo PRIVATE ${CMAKE_SOURCE_DIR})
