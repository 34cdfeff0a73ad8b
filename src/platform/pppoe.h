// The kernel's PPPoE session, simulated. There is no PPP layer or PPPoE peer here: creating the
// interface makes a TUN device of that name ("pppoe0") in the caller's network namespace, and a
// test script plays the link. Each read of the PPP phase takes the next step of the script
// (the last step stays), which sets the phase, the discovery state, the last error tag, the
// failure reason and the DNS servers the peer offers; a step with an address puts the
// negotiated address and the peer onto the interface, as the PPP layer does in its network
// phase, so that routes and DNS set on it reach the real kernel. Requests arrive through the
// dispatcher (netdrv.h) and print "[yoldev] pppoe0 ..." lines, never the password.
//
// One session at a time, as the daemon uses it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::pppoe {

struct Step {
  int32_t phase = 1;  // netdrv.h kPppPhase*
  int32_t discovery_state = 0;
  uint32_t error_tag = 0;  // type of the last error tag received (0: none)
  int32_t failure_reason = 0;
  uint32_t dns[2] = {0, 0};  // offered by the peer, network order
  uint32_t address = 0;      // negotiated own address (network order); 0: none yet
  uint32_t peer = 0;         // the peer's address
};

// Replaces the script; steps are taken one per phase read.
void Script(const std::vector<Step>& steps);
// Applies a step at once (from the calling thread, which must be in the session's namespace).
void Apply(const Step& step);

struct Session {
  bool exists = false;
  std::string name;
  std::string ether;  // the Ethernet interface of the discovery parameters
  int32_t mtu = 0;    // the last MTU set (0: none)
  std::string user;
  uint32_t user_length = 0;  // as the request gave them (the NUL counted)
  uint32_t password_length = 0;
  bool password_null = true;
  int32_t max_auth_failures = -1;  // -1: not set
  int32_t dns_request = -1;        // -1: not set
  bool placeholder = false;        // the address 0.0.0.0 was given, with this destination
  uint32_t placeholder_destination = 0;
  bool connected = false;  // a negotiated address went onto the interface
  Step current;
  int phase_reads = 0;
};
Session Get();
// Whether the session's password is `password` (the password itself is never handed out).
bool PasswordIs(const char* password);

// No session (a TUN device still open is closed), empty script; the password is wiped.
void Reset();

// Requests on the PPPoE interface, called by the dispatcher.
bool IsSession(const char* name);
int Request(uint32_t request, void* argument);
// The interface requests of iflist.h that the PPP interface handles itself: the placeholder
// address 0.0.0.0, which Linux refuses and the PPP layer keeps until negotiation, and the MTU,
// which is recorded. Returns 1 when the request was served here (with *result set).
int InterfaceRequest(int s, uint32_t request, void* argument, int* result);

}  // namespace platform::pppoe
