# The TLS library's own readers of outside text: PEM certificates (and the DER inside them, up to
# the name getters), the CA list's table, and the host check.
quv_fuzz(fuzz_ssl_pem SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssl_pem.cc DEPS quv_ssl)
