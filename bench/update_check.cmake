# bench/update_check: update checks of a generated 2 MB gzip list from the scripted update server,
# beside curl --compressed piped into xmllint --stream on the same URL; checks per second and peak
# resident sets.
if(QUV_FUZZ OR NOT TARGET quv_testsupport)
  return()
endif()
find_package(ZLIB REQUIRED)
add_executable(bench_update_check ${CMAKE_CURRENT_LIST_DIR}/update_check.cc)
target_link_libraries(bench_update_check PRIVATE quv_update quv_regwriter quv_netctl_info_absent
  quv_testsupport ZLIB::ZLIB)
set_target_properties(bench_update_check PROPERTIES
  OUTPUT_NAME update_check RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
