# Base64 of the online-service libraries in both alphabets: size functions against decoders,
# round trips, the token client's wrappers.
quv_fuzz(fuzz_qon_base64 SOURCES ${CMAKE_CURRENT_LIST_DIR}/qon_base64.cc DEPS quv_qon_common)
