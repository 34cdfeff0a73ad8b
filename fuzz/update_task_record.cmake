# The update tasks' JSON records: any bytes as a record, rebuilt as both kinds of task.
quv_fuzz(fuzz_update_task_record
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_task_record.cc
  DEPS quv_update quv_netctl_info_absent)
