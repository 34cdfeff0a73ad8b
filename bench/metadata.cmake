# bench/metadata: the metadata library's JSON form read into a Metadata and every key looked up,
# beside nlohmann-json filling a std::multimap from the same documents.
find_path(QUV_NLOHMANN_INCLUDE nlohmann/json.hpp)
if(QUV_NLOHMANN_INCLUDE)
  add_executable(bench_metadata ${CMAKE_CURRENT_LIST_DIR}/metadata.cc
    ${CMAKE_CURRENT_LIST_DIR}/malloc_count.cc)
  set_target_properties(bench_metadata PROPERTIES OUTPUT_NAME metadata)
  target_include_directories(bench_metadata PRIVATE ${CMAKE_SOURCE_DIR} ${QUV_NLOHMANN_INCLUDE})
  target_link_libraries(bench_metadata PRIVATE quv_metadata quv_json quv_mox quv_platform)
endif()
