# The online-service tokenizers, JSON and XML, fed whole and in pieces that the fuzzer cuts
# (quv_qon_common carries the fuzzer's coverage).
foreach(part json xml)
  quv_fuzz(qon_${part} SOURCES ${CMAKE_CURRENT_LIST_DIR}/qon_${part}.cc DEPS quv_qon_common)
endforeach()
