// The "Net" entry of the module table: the socket library, access-point control and connection
// control, whose threads (the access point's, IPv4 and IPv6) get 32 KiB stacks and priority 20,
// both controls starting in retry mode from the start.
#pragma once

#include <cstdint>

namespace quv::daemon {

inline constexpr int kNetThreadStackSize = 0x8000;
inline constexpr int kNetThreadPriority = 20;

// 0, or the first failing start's result (what the entry started before it, access-point
// control and the socket library, is then released again). The
// connect and start requests' results are not the entry's: without settings the daemon runs
// unconnected and without its access point.
int32_t netInit();
// Stops connection control, then access-point control, then the socket library; the library's
// result.
int32_t netTerm();

}  // namespace quv::daemon
