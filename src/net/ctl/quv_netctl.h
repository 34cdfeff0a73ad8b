// Connection control: the interface through which the daemon's other services learn the state of
// the network connection.
#pragma once

#include <cstdint>

extern "C" {

// The IPv4 connection's state: 0 disconnected, 1 connecting, 2 obtaining an address, 3 address
// obtained. 0 with *state set; 0x80412181 when connection control is not started, 0x80412184
// for a null pointer.
int32_t quvNetCtlGetStateHul(int* state);

}  // extern "C"
