// What a result code means, in words, for the messages of the benchmark programs: the
// system's own text for the platform's errno numbers (the kernel family and the socket
// library's), the name resolver's failures, and the HTTP, TLS and transfer-service codes that a
// download ends with.
//
//   std::fprintf(stderr, "send: 0x%08x (%s)\n", unsigned(rc), quvbench::ResultText(rc).c_str());
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/quv_kernel.h"
#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "platform/errno.h"
#include "pyrk/base/obr_result.h"
#include "ssl/quv_ssl.h"

namespace quvbench {

inline std::string ResultText(int32_t rc) {
  struct Row {
    int32_t code;
    const char* text;
  };
  // The HTTP client hands on the resolver's failures as its own codes, in the resolver's order.
  auto http = [](int32_t resolver) {
    if (resolver == kQuvNetErrorResolverMalformed) return kQuvHttpErrorResolveFirst;
    return kQuvHttpErrorResolveFirst + 1 + (resolver - kQuvNetErrorResolverNoServer);
  };
  static const Row kResolver[] = {
      {kQuvNetErrorResolverMalformed, "malformed host name"},
      {kQuvNetErrorResolverNoServer, "no name server"},
      {kQuvNetErrorResolverNoAnswer, "no answer from the name server"},
      {kQuvNetErrorResolverFormat, "name server: format error"},
      {kQuvNetErrorResolverServerFail, "name server failure"},
      {kQuvNetErrorResolverNoName, "no such host name"},
      {kQuvNetErrorResolverNotImpl, "name server: not implemented"},
      {kQuvNetErrorResolverRefused, "name server refused the query"},
      {kQuvNetErrorResolverNoRecord, "no address for the host name"},
  };
  for (const Row& row : kResolver) {
    if (rc == row.code || rc == http(row.code)) return row.text;
  }
  static const Row kRows[] = {
      {QuvNetErrnoCode(platform::kEResolverTimeout), "name lookup timed out"},
      {kQuvNetErrorResolverBusy, "name resolver busy"},
      {kQuvHttpErrorBusy, "connection busy"},
      {kQuvHttpErrorNoMemory, "out of memory"},
      {kQuvHttpErrorBadResponse, "malformed or cut-short answer"},
      {kQuvHttpErrorTimedOut, "timed out"},
      {kQuvHttpErrorHeaderTooLarge, "response header too large"},
      {kQuvHttpErrorTunnelRefused, "the proxy refused the tunnel"},
      {kQuvHttpErrorAborted, "aborted"},
      {kQuvHttpErrorProxy, "could not reach the proxy"},
      {kQuvHttpErrorMalformedHeader, "malformed response header"},
      {kQuvHttpErrorMalformedUri, "malformed URL"},
      {kQuvSslErrorVerify, "certificate verification failed"},
      {kQuvSslErrorVerifyHostName, "certificate does not name the host"},
      {kQuvSslErrorVerifyNoTrustedRoot, "no trusted root for the certificate"},
      {kQuvSslErrorVerifyExpired, "certificate expired"},
      {kQuvSslErrorVerifyNotYetValid, "certificate not yet valid"},
      {kQuvSslErrorNoMemory, "out of memory"},
      {obr::kObrErrInvalidArgument, "bad argument"},
      {obr::kObrErrFailed, "an underlying call failed"},
      {obr::kObrErrCanceled, "cancelled"},
      {obr::kObrErrNoMemory, "service heap exhausted"},
      {obr::kObrErrShortIo, "the source ended early"},
      {obr::kObrErrHttpStatus, "HTTP status not accepted"},
      {obr::kObrErrNoFreeSpace, "not enough free space"},
      {obr::kObrErrNoIpAddress, "no network address"},
      {obr::kObrErrStreamShortWrite, "short write"},
  };
  for (const Row& row : kRows) {
    if (rc == row.code) return row.text;
  }
  // The platform's errno numbers, named by the system in its own numbering.
  uint32_t code = uint32_t(rc);
  if ((code & 0xFFFF0000u) == uint32_t(kQuvKernelErrorBase))
    return std::strerror(platform::ToLinuxErrno(int(code & 0xFFFFu)));
  if ((code & 0xFFFFFF00u) == uint32_t(QuvNetErrnoCode(0)))
    return std::strerror(platform::ToLinuxErrno(int(code & 0xFFu)));
  return "unknown error";
}

}  // namespace quvbench
