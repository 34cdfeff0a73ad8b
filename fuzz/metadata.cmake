# The metadata library's JSON form: any text parsed and read by Metadata::Deserialize, then
# walked, looked up and dumped. The library's sources are compiled into the target so that they
# carry the fuzzer's coverage. Run with -close_fd_mask=1: the dump prints every field.
quv_fuzz(fuzz_metadata
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metadata.cc
          ${CMAKE_SOURCE_DIR}/src/storage/metadata/metadata_log.cc
          ${CMAKE_SOURCE_DIR}/src/storage/metadata/value.cc
          ${CMAKE_SOURCE_DIR}/src/storage/metadata/key_value.cc
          ${CMAKE_SOURCE_DIR}/src/storage/metadata/metadata.cc
          ${CMAKE_SOURCE_DIR}/src/storage/metadata/field_check.cc
          ${CMAKE_SOURCE_DIR}/src/storage/metadata/metadata_json.cc
          ${CMAKE_SOURCE_DIR}/src/storage/metadata/metadata_dump.cc
  DEPS quv_json quv_platform)
target_include_directories(fuzz_metadata PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_target_properties(fuzz_metadata PROPERTIES OUTPUT_NAME metadata)
