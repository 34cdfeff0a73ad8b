// What the transfer benchmarks ask before they register a download: the resource's length.
#pragma once

#include <cstdint>

#include "pyrk/base/obr_http.h"

namespace pyrkbench {

// The resource's length from a HEAD request on the shared client: 0, the first failure, or the
// status when it is not 200.
inline int LengthOf(const char* url, uint64_t& length) {
  obr::ObrHttpTransaction head(*obr::ObrHttpClient::shared());
  int rc = head.create(url, "HEAD", nullptr);
  if (rc == 0) rc = head.sendRequest(nullptr, 0);
  int status = 0;
  if (rc == 0) rc = head.getStatusCode(status);
  if (rc == 0 && status != 200) rc = status;
  if (rc == 0) rc = head.getContentLength(length);
  head.destroy();
  return rc;
}

}  // namespace pyrkbench
