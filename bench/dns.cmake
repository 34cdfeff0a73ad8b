# DNS resolver: lookups per second against dnsmasq, cold and warm cache, beside glibc getaddrinfo.
add_executable(dns_bench ${CMAKE_CURRENT_LIST_DIR}/dns.cc
  ${CMAKE_CURRENT_LIST_DIR}/malloc_count.cc)
target_link_libraries(dns_bench PRIVATE quv_net)
target_include_directories(dns_bench PRIVATE ${CMAKE_SOURCE_DIR})
