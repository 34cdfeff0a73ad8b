# The resolver's answer parser (outside input from name servers).
quv_fuzz(dns_answer SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_answer.cc DEPS quv_net)
