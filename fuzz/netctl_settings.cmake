# The connection settings' checks, key preparation and address parsing on records of any bytes
# (given settings and registry values alike). The settings sources are compiled into the target
# for coverage.
quv_fuzz(fuzz_netctl_settings
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/netctl_settings.cc
          ${CMAKE_SOURCE_DIR}/src/net/ctl/settings.cc
          ${CMAKE_SOURCE_DIR}/src/net/ctl/wireless_key.cc
  DEPS quv_net quv_core quv_platform)
target_include_directories(fuzz_netctl_settings PRIVATE ${CMAKE_SOURCE_DIR}/src)
