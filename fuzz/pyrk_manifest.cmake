# Piece manifests of split packages on arbitrary JSON: the load, then seeks and reads across
# every piece border.
quv_fuzz(fuzz_pyrk_manifest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pyrk_manifest.cc
  DEPS quv_pyrk_tesvin quv_netctl_info_absent)
