# The id token's payload reader and the server error texts of the account service.
quv_fuzz(fuzz_qon_id_token SOURCES ${CMAKE_CURRENT_LIST_DIR}/qon_id_token.cc
  ${CMAKE_CURRENT_LIST_DIR}/qon_netctl_stub.cc DEPS quv_qon_auth)
