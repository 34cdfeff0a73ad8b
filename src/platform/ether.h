// The simulated wired driver of "eth0": the link mode word, the plug event and the PHY's
// registers over MDIO. The link itself is the veth carrier of "eth0" in the caller's network
// namespace, so a test pulls the cable by taking the peer end down. Requests arrive through the
// device control dispatcher (netdrv.h); each prints a "[yoldev] eth0 ..." line for what a real
// driver would do.
#pragma once

#include <cstdint>

namespace platform::ether {

struct State {
  // The link's speed, duplex and autonegotiation bits (netdrv.h kEther*) that the link mode
  // reports while the carrier is present; a set request replaces them.
  uint32_t speed_word = 0;
  bool mdio_attached = false;
  int plug_events = 0;
};
State Get();
void SetSpeedWord(uint32_t word);

// The PHY's register file (32 addresses of 32 registers). PHY 1 answers with an identifier and a
// status register whose link bit follows the carrier; absent PHYs read 0xFFFF.
uint16_t Register(int phy, int reg);
void SetRegister(int phy, int reg, uint16_t value);

// Power-on state: 1000 Mb/s full duplex with autonegotiation, MDIO detached, registers reset.
void Reset();

// Serves a device control request for interface `name`; the dispatcher calls it.
int Control(const char* name, uint32_t code, void* data, uint32_t size);
// The plug event of the interface with kernel index `index`.
int PlugEvent(int index, void* record, unsigned size);

}  // namespace platform::ether
