# The transfer service's readers of response header values (Content-Range among them), URL
# decoding and encoding, and the URI split and join over the HTTP client's routines.
quv_fuzz(fuzz_pyrk_http_names SOURCES ${CMAKE_CURRENT_LIST_DIR}/pyrk_http_names.cc
  DEPS quv_pyrk_base quv_netctl_info_absent)
