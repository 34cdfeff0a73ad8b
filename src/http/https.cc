// HTTPS on a connection: the proxy tunnel, TLS start, the handshake, and sending, receiving and
// closing through TLS. The TLS library is not linked into the HTTP client yet, so an https
// request stops at its first TLS step with kQuvHttpErrorScheme and no TLS connection is ever
// made (the I/O routines below are then never reached).
#include "http/http_internal.h"

int32_t _quvHttpSslProxyConnect(QuvHttpRequest*) {
  return kQuvHttpErrorScheme;
}

int32_t _quvHttpSslConnectPrepare(QuvHttpRequest*, int) {
  return kQuvHttpErrorScheme;
}

int32_t _quvHttpSslConnect(QuvHttpRequest*) {
  return kQuvHttpErrorScheme;
}

int32_t _quvHttpSslSend(QuvHttpConnection*, const void*, uint32_t) {
  return kQuvHttpErrorInternal;
}

int32_t _quvHttpSslRecv(QuvHttpConnection*, void*, uint32_t) {
  return kQuvHttpErrorInternal;
}

void _quvHttpSslClose(QuvHttpConnection* conn) {
  conn->sslId = 0;
}
