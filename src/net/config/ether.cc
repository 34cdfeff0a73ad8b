// The Ethernet driver's requests: link mode, plug event and PHY registers.
#include <cstring>

#include "net/config/net_control.h"
#include "net/config/quv_netconfig_device.h"
#include "net/libnet/quv_net.h"

namespace {

namespace nd = platform::netdrv;

constexpr char kSocketName[] = "QuvNetConfigEtherControl";

// Every Ethernet request goes through the shared sender under this one socket name and returns its
// result unchanged.
int Send(int ifNumber, uint32_t code, void* data, uint32_t size) {
  return _quv_net_control(ifNumber, code, data, size, kSocketName);
}

// Sends the current *value as well, so callers must pass a valid int even for a read; the driver's
// value is copied back only when the request returns 0.
int Mdio(int ifNumber, uint32_t code, int phy, int reg, int* value) {
  QuvEtherMdio m{phy, reg, *value};
  int rc = Send(ifNumber, code, &m, sizeof m);
  if (rc == 0) *value = m.value;
  return rc;
}

}  // namespace

// A null mode is refused before anything is sent; on failure *mode is left untouched.
int quvNetConfigEtherGetLinkMode(int ifNumber, int* mode) {
  if (!mode) return kQuvNetConfigErrorDevice;
  int word = 0;
  int rc = Send(ifNumber, nd::kEtherGetLinkMode, &word, sizeof word);
  if (rc == 0) *mode = word;
  return rc;
}

int quvNetConfigEtherSetLinkMode(int ifNumber, int mode) {
  return Send(ifNumber, nd::kEtherSetLinkMode, &mode, sizeof mode);
}

// Sent through quvNetControl rather than Send, with a single zero word as its record.
int quvNetConfigEtherPostPlugInOutEvent(int ifNumber) {
  uint32_t zero = 0;
  return quvNetControl(ifNumber, 0, nd::kControlEtherPlugEvent, &zero, sizeof zero);
}

int quvNetConfigEtherDiagMdioAttach(int ifNumber) {
  return Send(ifNumber, nd::kEtherMdioAttach, nullptr, 0);
}

int quvNetConfigEtherDiagMdioDetach(int ifNumber) {
  return Send(ifNumber, nd::kEtherMdioDetach, nullptr, 0);
}

// The local starts at 0, so a read sends 0 as the value; *value changes only on success.
int quvNetConfigEtherDiagMdioReadReg(int ifNumber, int phy, int reg, int* value) {
  if (!value) return kQuvNetConfigErrorDevice;
  int v = 0;
  int rc = Mdio(ifNumber, nd::kEtherMdioRead, phy, reg, &v);
  if (rc == 0) *value = v;
  return rc;
}

// The value goes by address only because Mdio writes back into it; that write lands in this local
// copy.
int quvNetConfigEtherDiagMdioWriteReg(int ifNumber, int phy, int reg, int value) {
  return Mdio(ifNumber, nd::kEtherMdioWrite, phy, reg, &value);
}
