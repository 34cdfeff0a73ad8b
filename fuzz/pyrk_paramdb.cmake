# The task parameter database's chunk lookup and store on damaged copies. The chunk code is
# compiled into the target for coverage.
quv_fuzz(fuzz_pyrk_paramdb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pyrk_paramdb.cc
          ${CMAKE_SOURCE_DIR}/src/pyrk/base/obr_param_image.cc
  DEPS quv_pyrk_base)
target_include_directories(fuzz_pyrk_paramdb PRIVATE ${CMAKE_SOURCE_DIR}/src)
