# The local item record: any bytes as a record's text, split and checked by the reader, then read
# through a content in pieces by Deserialize and by a content's and a folder's readExternal. The
# storage library carries the fuzzer's coverage like every library of the fuzz build.
# Run with -close_fd_mask=1: the metadata library prints a line for paths without an extension.
quv_fuzz(fuzz_local_record
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_record.cc
  DEPS quv_storage quv_netctl_info_absent)
target_include_directories(fuzz_local_record PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_target_properties(fuzz_local_record PROPERTIES OUTPUT_NAME local_record)
