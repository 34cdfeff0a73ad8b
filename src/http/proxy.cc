// The system proxy: what connection control knows of the current network connection's HTTP
// proxy, for connections made from templates that ask for it.
#include <cstring>

#include "http/http_internal.h"
#include "net/ctl/quv_netctl.h"

void _quvHttpConvertUriToHostnameOnCtx(int ctxId, char* text, size_t size) {
  // The setting may hold a URL ("http://proxy:3128/") rather than a host name; a bare host
  // parses with itself as the host and stays as it is.
  QuvHttpUriElement e{};
  void* pool = nullptr;
  if (_quvHttpUriParseOnCtx(ctxId, text, &e, &pool) == 0 && _quvHttpHasValidLength(e.hostname)) {
    size_t n = std::strlen(e.hostname);
    if (n < size) std::memmove(text, e.hostname, n + 1);
  }
  _quvHttpCtxFreeSecret(ctxId, pool);
}

int32_t _quvHttpGetProxyInfoFromSystem(QuvHttpConnection* conn) {
  QuvNetCtlInfo info{};
  if (int32_t rc = quvNetCtlGetInfoHul(kQuvNetCtlInfoHttpProxy, &info); rc < 0) return rc;
  if (info.value != 1) {
    QuvHttpLockGuard guard(_quvHttpGlobalLock());
    conn->settings.proxyEnabled = 0;
    return 0;
  }
  std::memset(&info, 0, sizeof info);
  if (int32_t rc = quvNetCtlGetInfoHul(kQuvNetCtlInfoProxyPort, &info); rc < 0) return rc;
  uint16_t port = info.proxy_port;
  std::memset(&info, 0, sizeof info);
  if (int32_t rc = quvNetCtlGetInfoHul(kQuvNetCtlInfoProxyServer, &info); rc < 0) return rc;
  char server[sizeof info.text + 1];
  std::memcpy(server, info.text, sizeof info.text);
  server[sizeof info.text] = '\0';
  _quvHttpConvertUriToHostnameOnCtx(conn->ctxId, server, sizeof server);
  size_t length = std::strlen(server);
  if (length > kQuvHttpUriHostMax) return kQuvHttpErrorInvalidArgument;
  char* host = _quvHttpCtxStrndup(conn->ctxId, server, length);
  if (host == nullptr) return kQuvHttpErrorNoMemory;
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  _quvHttpCtxFree(conn->ctxId, conn->settings.proxyHost);
  conn->settings.proxyHost = host;
  conn->settings.proxyPort = port;
  conn->settings.proxyEnabled = 1;
  return 0;
}
