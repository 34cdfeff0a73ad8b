# Wireless scan results as the radio writes them, of any bytes: the walk over the descriptions,
# the queries of their information and the AOSS choice. The walk's source is compiled into the
# target for coverage.
quv_fuzz(fuzz_scan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scan.cc ${CMAKE_SOURCE_DIR}/src/net/ctl/scan_walk.cc)
target_include_directories(fuzz_scan PRIVATE ${CMAKE_SOURCE_DIR}/src)
