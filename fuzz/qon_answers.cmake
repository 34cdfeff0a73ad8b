# The authentication client's answer readers: sign-on cookie rules, the authorization redirect's
# Location query and header fields, the token answer's members, the ticket status field, the
# user-information and commerce answers and hexadecimal text.
quv_fuzz(fuzz_qon_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/qon_answers.cc
  ${CMAKE_CURRENT_LIST_DIR}/qon_netctl_stub.cc DEPS quv_qon_auth)
