# bench/update_cycle: one system-software update cycle (the gzip list from the scripted update
# server, a 1 GiB image from nginx on loopback, through the running transfer service) beside
# `curl --compressed` for the list and `curl -o` for the image.
if(QUV_FUZZ OR NOT TARGET quv_testsupport)
  return()
endif()
add_executable(bench_update_cycle ${CMAKE_CURRENT_LIST_DIR}/update_cycle.cc)
target_include_directories(bench_update_cycle PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_update_cycle PRIVATE quv_updater quv_game_update quv_update quv_pyrk_service quv_pyrk_acts
  quv_pyrk_cdn quv_regwriter quv_testsupport quv_bench_netctl_ready)
set_target_properties(bench_update_cycle PROPERTIES
  OUTPUT_NAME update_cycle RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
