# bench/heap: our heap over a block against glibc malloc. It builds the heap itself in its own
# mode (never the forwarding to malloc), whatever QUV_HEAP_MALLOC says.
add_executable(bench_heap
  ${CMAKE_CURRENT_LIST_DIR}/heap.cc
  ${CMAKE_SOURCE_DIR}/src/mox/heap_allocator.cc
  ${CMAKE_SOURCE_DIR}/src/mox/block_heap.cc
  ${CMAKE_SOURCE_DIR}/src/mox/thread.cc)
target_compile_definitions(bench_heap PRIVATE QUV_HEAP_MODE_OVERRIDE=0)
target_include_directories(bench_heap PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(bench_heap PRIVATE quv_platform Threads::Threads)
set_target_properties(bench_heap PROPERTIES
  OUTPUT_NAME heap RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
