// A stand-in for connection control's information query (quvNetCtlGetInfoHul) in tests of the
// services that read the system's HTTP proxy, until connection control itself is linked. The
// answers for the proxy (information 19, 20 and 21) are set by the test; every other code is
// refused as unknown, and an error set here is returned for every code. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace quvtest {

struct NetCtlProxy {
  int enabled = 0;     // information 19
  std::string server;  // information 20 (at most 256 bytes are handed out)
  uint16_t port = 0;   // information 21
  int32_t error = 0;   // when not 0, every query returns it
};

void SetNetCtlProxy(NetCtlProxy proxy);
// Queries made since the answers were set.
int NetCtlInfoQueries();

}  // namespace quvtest
