# The download road through the whole daemon: the real rows plus a row serving the download
# interface over a Unix socket, in a network namespace with dnsmasq and a rate-limited nginx;
# stopped by its signal and killed with SIGKILL while an image downloads.
if(NOT QUV_TESTS OR QUV_FUZZ)
  return()
endif()
add_executable(quvyolcore_pyrk_rows ${CMAKE_CURRENT_LIST_DIR}/pyrk_rows_main.cc)
target_link_libraries(quvyolcore_pyrk_rows PRIVATE quv_daemon quv_pyrk_acts quv_pyrk_cdn)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
quv_test(pyrk_daemon_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pyrk_daemon_test.cc
  DEPS quv_pyrk_base quv_regwriter OpenSSL::Crypto
  TIMEOUT 600)
add_dependencies(pyrk_daemon_e2e_test quvyolcore_pyrk_rows)
target_compile_definitions(pyrk_daemon_e2e_test PRIVATE
  QUV_DAEMON_BINARY="$<TARGET_FILE:quvyolcore_pyrk_rows>")
