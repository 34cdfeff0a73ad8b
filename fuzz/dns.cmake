# The resolver's answer parser (outside input from name servers), and its whole receive path
# against a name server played by the target. The library is instrumented too, so that the fuzzer
# sees its coverage.
target_compile_options(quv_net PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
quv_fuzz(dns_answer SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_answer.cc DEPS quv_net)
quv_fuzz(dns_receive
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_receive.cc ${CMAKE_SOURCE_DIR}/tests/support/dns_server.cc
  DEPS quv_net)
target_include_directories(dns_receive PRIVATE ${CMAKE_SOURCE_DIR})
