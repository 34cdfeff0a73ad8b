# Discovery: a bounded burst of search datagrams against the daemon in a network namespace.
# Needs the test helpers (network namespaces, peer sockets), so only with QUV_TESTS.
if(TARGET quv_testsupport AND TARGET quvyolcore)
  add_executable(discovery_bench ${CMAKE_CURRENT_LIST_DIR}/discovery.cc)
  target_include_directories(discovery_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(discovery_bench PRIVATE quv_testsupport quv_regwriter)
  add_dependencies(discovery_bench quvyolcore)
  target_compile_definitions(discovery_bench PRIVATE
    QUV_DAEMON_BINARY="$<TARGET_FILE:quvyolcore>")
endif()
