# The update triggers' title list ("/hostapp/appdb.json"): any bytes as the file.
quv_fuzz(fuzz_update_app_db
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_app_db.cc
  DEPS quv_updater)
