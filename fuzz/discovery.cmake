# The discovery service's datagram handling: search and wake requests, with the boot call recorded.
# The account manager's test double is compiled into the target.
quv_fuzz(fuzz_discovery
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery.cc
          ${CMAKE_SOURCE_DIR}/src/net/discovery/qon_manager_double.cc
  DEPS quv_discovery quv_net quv_core quv_platform quv_regwriter)
