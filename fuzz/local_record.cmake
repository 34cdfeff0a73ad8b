# The local item record: any bytes as a record's text, split and checked by the reader, then read
# through a content in pieces by Deserialize and by a content's and a folder's readExternal. The
# storage layer's sources are compiled into the target so that they carry the fuzzer's coverage.
# Run with -close_fd_mask=1: the metadata library prints a line for paths without an extension.
quv_fuzz(fuzz_local_record
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_record.cc
          ${CMAKE_SOURCE_DIR}/src/storage/storage_manager.cc
          ${CMAKE_SOURCE_DIR}/src/storage/service.cc
          ${CMAKE_SOURCE_DIR}/src/storage/service_factory.cc
          ${CMAKE_SOURCE_DIR}/src/storage/item.cc
          ${CMAKE_SOURCE_DIR}/src/storage/local_path.cc
          ${CMAKE_SOURCE_DIR}/src/storage/local_record.cc
          ${CMAKE_SOURCE_DIR}/src/storage/local_service.cc
          ${CMAKE_SOURCE_DIR}/src/storage/local_storage.cc
          ${CMAKE_SOURCE_DIR}/src/storage/local_folder.cc
          ${CMAKE_SOURCE_DIR}/src/storage/local_content.cc
  DEPS quv_metadata quv_mox quv_platform)
target_include_directories(fuzz_local_record PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_target_properties(fuzz_local_record PROPERTIES OUTPUT_NAME local_record)
