// The one sender of device control requests, shared by the Ethernet and wireless calls.
#pragma once

#include <cstdint>

// Sends `code` with the record (null with size 0 for requests without one) to the driver of
// interface `ifNumber`, on a local datagram socket named `socket_name` opened and closed around
// the request. Returns 0, the socket library's code of the request, or
// kQuvNetConfigErrorDevice when the name lookup gives nothing or the socket cannot be opened.
int _quv_net_control(int ifNumber, uint32_t code, void* data, uint32_t size,
                     const char* socket_name);
