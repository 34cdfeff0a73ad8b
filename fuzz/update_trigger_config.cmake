# The update service's configuration file ("/hostfs/updater_config.json") as a trigger reads it,
# and every key of it in every form. The trigger's checks stand on the transfer service and the
# game patch check, which are linked whole though no check runs (the network control's objects
# ahead of the archives, as for pyrk_sync_call).
quv_fuzz(fuzz_update_trigger_config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_trigger_config.cc $<TARGET_OBJECTS:quv_netctl>
  DEPS quv_updater quv_game_update quv_update quv_pyrk_service quv_pyrk_acts quv_pyrk_cdn
    quv_netctl)
