# The discovery service's datagram handling: search and wake requests, with the boot call recorded.
# The service's sources are compiled into the target so that they carry the fuzzer's coverage.
quv_fuzz(fuzz_discovery
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery.cc
          ${CMAKE_SOURCE_DIR}/src/net/discovery/device_discovery.cc
          ${CMAKE_SOURCE_DIR}/src/net/discovery/qon_manager_double.cc
  DEPS quv_net quv_core quv_platform quv_regwriter)
target_include_directories(fuzz_discovery PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
