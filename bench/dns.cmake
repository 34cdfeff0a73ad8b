# DNS resolver: lookups per second against dnsmasq, cold and warm cache, beside glibc getaddrinfo.
add_executable(dns_bench ${CMAKE_CURRENT_LIST_DIR}/dns.cc)
target_link_libraries(dns_bench PRIVATE quv_net)
