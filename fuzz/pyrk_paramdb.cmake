# The task parameter database's chunk lookup, view and store on damaged copies, and the task
# manager's test of a copy at start-up (ObrTaskFactory::HoldsRegistration) on the same copies.
# The factory makes every kind of act, so the acts are linked too.
quv_fuzz(fuzz_pyrk_paramdb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pyrk_paramdb.cc
  DEPS quv_pyrk_tasks quv_pyrk_acts quv_pyrk_cdn quv_netctl)
