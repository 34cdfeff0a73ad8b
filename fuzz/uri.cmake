# The URI routines and Base64 on outside input. The libraries are instrumented too, so that the
# fuzzer sees their coverage.
target_compile_options(quv_http PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
target_compile_options(quv_ssl PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
quv_fuzz(fuzz_uri SOURCES ${CMAKE_CURRENT_LIST_DIR}/uri.cc DEPS quv_http)
quv_fuzz(fuzz_base64 SOURCES ${CMAKE_CURRENT_LIST_DIR}/base64.cc DEPS quv_ssl)
