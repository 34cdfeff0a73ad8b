# JID texts and ids: parse, serialise, to an id and back, and the account manager's conversions,
# with a registry and settings file of their own.
quv_fuzz(fuzz_qon_jid SOURCES ${CMAKE_CURRENT_LIST_DIR}/qon_jid.cc DEPS quv_qon_common quv_regwriter)
