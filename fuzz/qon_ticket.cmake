# The account-service ticket parser on arbitrary bytes: every operation, with the results of each
# checked against the others.
quv_fuzz(fuzz_qon_ticket SOURCES ${CMAKE_CURRENT_LIST_DIR}/qon_ticket.cc DEPS quv_qon_common)
