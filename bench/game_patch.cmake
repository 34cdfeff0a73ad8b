# bench/game_patch: game patch checks over HTTPS (a new handshake each) from nginx beside
# `curl --cacert` on the same URL, and the version-file reader's MB/s on a 64 KiB file.
if(QUV_FUZZ OR NOT TARGET quv_testsupport OR NOT TARGET quv_calistwriter)
  return()
endif()
add_executable(bench_game_patch ${CMAKE_CURRENT_LIST_DIR}/game_patch.cc)
target_include_directories(bench_game_patch PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_game_patch PRIVATE quv_game_update quv_regwriter quv_calistwriter
  quv_netctl_info_absent quv_testsupport)
set_target_properties(bench_game_patch PROPERTIES
  OUTPUT_NAME game_patch RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
