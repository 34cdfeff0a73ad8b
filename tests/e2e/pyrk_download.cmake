# bench/pyrk_download run the way a user runs it: killed at random moments against nginx with a
# rate limit, on disk and on a tmpfs of its own, and on a tmpfs that fills up.
if(NOT QUV_TESTS OR QUV_FUZZ)
  return()
endif()
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
quv_test(pyrk_download_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pyrk_download_test.cc
  DEPS quv_pyrk_base OpenSSL::Crypto
  TIMEOUT 600
  COST 70)
add_dependencies(pyrk_download_e2e_test bench_pyrk_download)
target_compile_definitions(pyrk_download_e2e_test PRIVATE
  QUV_PYRK_DOWNLOAD_BINARY="$<TARGET_FILE:bench_pyrk_download>")

