# The resolver's whole receive path against a name server that the target plays.
quv_fuzz(dns_receive
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_receive.cc ${CMAKE_SOURCE_DIR}/tests/support/dns_server.cc
  DEPS quv_net)
