# The game patch version file: the tokenizer and the reader's callback on arbitrary text in
# arbitrary pieces, whole and cut, with the same result both ways.
quv_fuzz(fuzz_update_version_file
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_version_file.cc
  DEPS quv_game_update)
