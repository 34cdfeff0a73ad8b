# The update road through the whole daemon: the rows of the update road in a network namespace
# with dnsmasq, the scripted update server and a rate-limited nginx; stopped by its signal and
# killed with SIGKILL at random points (21 lives of a sanitized daemon: up to 285 s on a busy
# machine).
if(NOT QUV_TESTS OR QUV_FUZZ)
  return()
endif()
add_executable(quvyolcore_update_rows ${CMAKE_CURRENT_LIST_DIR}/update_rows_main.cc)
target_link_libraries(quvyolcore_update_rows PRIVATE quv_daemon quv_pyrk_acts quv_pyrk_cdn)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
quv_test(update_road_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_road_test.cc
  DEPS quv_regwriter OpenSSL::Crypto
  TIMEOUT 1200
  COST 100)
add_dependencies(update_road_e2e_test quvyolcore_update_rows)
target_compile_definitions(update_road_e2e_test PRIVATE
  QUV_DAEMON_BINARY="$<TARGET_FILE:quvyolcore_update_rows>")
