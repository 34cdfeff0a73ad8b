/*
 * Handles each device control request on its own local datagram socket. It fills a zeroed record
 * with the interface name, code, size and data pointer, and picks the ioctl by the code's in-only
 * bit. The socket is closed before the ioctl's result is returned.
 */
#include "net/config/net_control.h"

#include <cstring>

#include "net/config/quv_netconfig.h"
#include "net/libnet/quv_net.h"
#include "platform/netdrv.h"

namespace pn = platform::net;
namespace nd = platform::netdrv;

int _quv_net_control(int ifNumber, uint32_t code, void* data, uint32_t size,
                     const char* socket_name) {
  // A number outside 0..9 gives an empty name: the request goes out and the driver refuses it.
  const char* name = quvNetGetIfName(ifNumber);
  if (!name) return kQuvNetConfigErrorDevice;
  int s = quvNetSocket(socket_name, pn::kAfLocal, pn::kSockDgram, 0);
  if (s < 0) return kQuvNetConfigErrorDevice;
  QuvNetDeviceControl request{};
  // The record starts zeroed and at most size-1 bytes are copied, so a long name is cut and still
  // NUL-terminated.
  std::strncpy(request.ifname, name, sizeof request.ifname - 1);
  request.code = code;
  request.size = size;
  request.data = data;
  unsigned ioctl =
      (code & nd::kControlInOnly) ? nd::kIoctlDeviceControlIn : nd::kIoctlDeviceControl;
  int rc = quvNetIoctl(s, ioctl, &request);
  // Closed on every path after a successful open, so no descriptor outlives the call.
  quvNetSocketClose(s);
  return rc;
}
