# The connection-control answers of the transfer benchmarks (bench/netctl_ready.cc): an object
# library, so that its definitions come before the libraries that call them.
add_library(quv_bench_netctl_ready OBJECT ${CMAKE_CURRENT_LIST_DIR}/netctl_ready.cc)
target_include_directories(quv_bench_netctl_ready PUBLIC ${CMAKE_SOURCE_DIR}/src)
