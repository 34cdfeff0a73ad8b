# The Facebook back end's reading of Graph answers: any bytes as an answer body and as an id.
quv_fuzz(fuzz_graph_answer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/graph_answer.cc
  DEPS quv_storage quv_netctl_info_absent)
set_target_properties(fuzz_graph_answer PROPERTIES OUTPUT_NAME graph_answer)
