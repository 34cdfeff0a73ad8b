# The settings registry loader on whole registry files, plain and scrambled, and the getters on
# every key it loaded.
quv_fuzz(fuzz_registry SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry.cc DEPS quv_core quv_platform)
