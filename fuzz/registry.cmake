# The settings registry loader on whole registry files, plain and scrambled, and the getters on
# every key it loaded. The loader's sources are compiled into the target for coverage.
quv_fuzz(fuzz_registry
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry.cc
          ${CMAKE_SOURCE_DIR}/src/core/regmgr.cc
          ${CMAKE_SOURCE_DIR}/src/core/regmgr_format.cc
  DEPS quv_platform)
target_include_directories(fuzz_registry PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
