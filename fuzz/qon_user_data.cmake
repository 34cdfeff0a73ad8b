# The credential cache's files: any bytes as "auth.dat", the older "auth.dat" and "account.dat",
# loaded by Init, read through the getters, with any bytes stored and read back as a ticket.
quv_fuzz(fuzz_qon_user_data
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/qon_user_data.cc
  DEPS quv_qon_manager quv_regwriter quv_netctl_info_absent)
set_target_properties(fuzz_qon_user_data PROPERTIES OUTPUT_NAME qon_user_data)
