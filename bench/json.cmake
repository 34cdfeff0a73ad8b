# JSON: quv::Json's parse and write figures beside RapidJSON and nlohmann-json on the same files.
#   bench/json_docs.py DIR           writes the benchmark documents
#   bench/json_compare DIR [N]       runs all programs on every document
# Figures from a fuzzing build (sanitizers, libFuzzer) would mean nothing, and there the fuzz
# target owns the name json_parse.
if(QUV_FUZZ)
  return()
endif()
# Targets are prefixed (the fuzz target is also called json_parse); the programs keep their names.
foreach(prog json_parse json_write)
  add_executable(bench_${prog} ${CMAKE_CURRENT_SOURCE_DIR}/${prog}.cc)
  set_target_properties(bench_${prog} PROPERTIES OUTPUT_NAME ${prog})
  target_include_directories(bench_${prog} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_${prog} PRIVATE quv_json quv_platform)
endforeach()
find_path(QUV_RAPIDJSON_INCLUDE rapidjson/document.h)
find_path(QUV_NLOHMANN_INCLUDE nlohmann/json.hpp)
if(QUV_RAPIDJSON_INCLUDE)
  add_executable(json_rapidjson ${CMAKE_CURRENT_SOURCE_DIR}/json_rapidjson.cc)
  target_include_directories(json_rapidjson PRIVATE ${CMAKE_SOURCE_DIR} ${QUV_RAPIDJSON_INCLUDE})
  target_link_libraries(json_rapidjson PRIVATE quv_platform)
endif()
if(QUV_NLOHMANN_INCLUDE)
  add_executable(json_nlohmann ${CMAKE_CURRENT_SOURCE_DIR}/json_nlohmann.cc)
  target_include_directories(json_nlohmann PRIVATE ${CMAKE_SOURCE_DIR} ${QUV_NLOHMANN_INCLUDE})
  target_link_libraries(json_nlohmann PRIVATE quv_platform)
endif()
