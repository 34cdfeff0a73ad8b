# The JSON parser over memory and through a provider, and the writer on what it read.
quv_fuzz(json_parse SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_parse.cc DEPS quv_json)
