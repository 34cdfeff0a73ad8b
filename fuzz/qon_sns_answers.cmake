# The social-network service's answer readers: the seven endpoint answers (JSON), the FQL
# permission answer (XML) and the Facebook uid answer, each fed whole and in pieces.
quv_fuzz(fuzz_qon_sns_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/qon_sns_answers.cc
  ${CMAKE_CURRENT_LIST_DIR}/qon_netctl_stub.cc DEPS quv_qon_sns)
