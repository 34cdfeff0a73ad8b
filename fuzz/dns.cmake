# The resolver's answer parser (outside input from name servers). The library is instrumented too,
# so that the fuzzer sees its coverage.
target_compile_options(quv_net PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
quv_fuzz(dns_answer SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_answer.cc DEPS quv_net)
