/*
 * Serves the control requests and plug events for the single interface eth0, keeping a
 * process-wide State and a 32 by 32 array of PHY registers behind one mutex. The shared instance
 * is created and powered on at first use. Control routes link-mode reads and writes and MDIO
 * attach, detach, read and write by code. The link-up bit and the PHY status link bit are never
 * stored: they are read from the kernel's link record each time. PlugEvent counts events and posts
 * link up or down to the interface list. Get, SetSpeedWord, Register, SetRegister and Reset access
 * the same state under the same lock.
 */
#include "platform/ether.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/errno.h"
#include "platform/iflist.h"
#include "platform/log.h"
#include "platform/netdrv.h"
#include "platform/netlink.h"

namespace platform::ether {
namespace {

constexpr char kName[] = "eth0";
constexpr unsigned kLinuxLowerUp = 0x10000;  // linux/if.h, which cannot sit beside net/if.h
// Both counts are powers of two, which Register and SetRegister rely on when they mask an index
// with kPhys - 1 and kRegs - 1.
constexpr int kPhys = 32, kRegs = 32;
constexpr int kPhy = 1;  // the address the PHY answers on
constexpr uint32_t kDefaultSpeed =
    netdrv::kEtherSpeed1000 | netdrv::kEtherFullDuplex | netdrv::kEtherAutoneg;
// The PHY's registers that mean something here: control, status (bit 2 link) and identifier.
constexpr int kRegControl = 0, kRegStatus = 1, kRegId1 = 2, kRegId2 = 3;
constexpr uint16_t kStatusLink = 0x0004;
constexpr uint16_t kPowerOnControl = 0x1140, kPowerOnStatus = 0x7969;
constexpr uint16_t kId1 = 0x0141, kId2 = 0x0CC2;

// The mutex guards both state and regs; every exported function takes it before touching either.
struct Sim {
  std::mutex mutex;
  State state;
  uint16_t regs[kPhys][kRegs];
};

// The caller must hold the mutex or still be creating the instance. Every PHY address other than
// kPhy reads 0xFFFF in every register, while kPhy starts from zeros plus the four fixed values
// below.
void PowerOn(Sim& s) {
  s.state = State{};
  s.state.speed_word = kDefaultSpeed;
  for (auto& phy : s.regs)
    for (auto& r : phy) r = 0xFFFF;
  for (auto& r : s.regs[kPhy]) r = 0;
  s.regs[kPhy][kRegControl] = kPowerOnControl;
  s.regs[kPhy][kRegStatus] = kPowerOnStatus;
  s.regs[kPhy][kRegId1] = kId1;
  s.regs[kPhy][kRegId2] = kId2;
}

// Created on first call and never freed. Initializing a function-local static is thread-safe in
// C++, so concurrent first calls share one instance.
Sim& S() {
  static Sim* sim = [] {
    auto* s = new Sim();
    PowerOn(*s);
    return s;
  }();
  return *sim;
}

// Whether the interface has its carrier in the caller's namespace. The carrier bit is read from
// the kernel's link record: the running flag of an interface request follows it only later.
bool Carrier(const char* name) {
  unsigned index = if_nametoindex(name);
  netlink::Socket nl;
  // if_nametoindex returns 0 for an unknown name. In that case, or if the netlink socket cannot
  // open, the link counts as down.
  if (!index || nl.Open() < 0) return false;
  bool up = false;
  nl.Dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) {
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    // Both the lower-up and IFF_UP flags must be set. A later record with the same index would
    // overwrite the answer.
    if (h->nlmsg_type == RTM_NEWLINK && unsigned(ifi->ifi_index) == index)
      up = (ifi->ifi_flags & kLinuxLowerUp) && (ifi->ifi_flags & IFF_UP);
  });
  return up;
}

bool Exists(const char* name) {
  return if_nametoindex(name) != 0;
}

// A link without carrier reports 0 as a whole rather than the speed word minus the link bit.
int LinkMode(Sim& s, uint32_t* word) {
  *word = Carrier(kName) ? (s.state.speed_word | netdrv::kEtherLinkUp) : 0;
  return 0;
}

int Mdio(Sim& s, uint32_t code, QuvEtherMdio* m) {
  if (!s.state.mdio_attached) return -kENXIO;
  // Rejects out-of-range indexes instead of masking them, unlike Register and SetRegister.
  if (m->phy < 0 || m->phy >= kPhys || m->reg < 0 || m->reg >= kRegs) return -kEINVAL;
  uint16_t& r = s.regs[m->phy][m->reg];
  if (code == netdrv::kEtherMdioWrite) {
    r = uint16_t(m->value);
    return 0;
  }
  uint16_t v = r;
  // The link bit is recomputed on every read: with carrier, a stored 0x7969 reads as 0x796D.
  // Writes store the value unchanged.
  if (m->phy == kPhy && m->reg == kRegStatus)
    v = Carrier(kName) ? uint16_t(v | kStatusLink) : uint16_t(v & ~kStatusLink);
  m->value = v;
  return 0;
}

}  // namespace

State Get() {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.state;
}

// The link-up bit is stripped because LinkMode adds it back only from the carrier.
void SetSpeedWord(uint32_t word) {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.state.speed_word = word & ~uint32_t(netdrv::kEtherLinkUp);
}

// Masks rather than rejects: phy 33 reads PHY 1, and reg -1 reads register 31.
uint16_t Register(int phy, int reg) {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.regs[phy & (kPhys - 1)][reg & (kRegs - 1)];
}

void SetRegister(int phy, int reg, uint16_t value) {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.regs[phy & (kPhys - 1)][reg & (kRegs - 1)] = value;
}

// Value-initializes State as well, so the attach flag and the plug-event count go back to their
// initial values.
void Reset() {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  PowerOn(s);
}

int Control(const char* name, uint32_t code, void* data, uint32_t size) {
  // The name must be exactly eth0 and must also exist in the caller's namespace.
  if (std::strcmp(name, kName) != 0 || !Exists(name)) return -kENXIO;
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  switch (code) {
    case netdrv::kEtherGetLinkMode:
    case netdrv::kEtherSetLinkMode: {
      if (size < sizeof(uint32_t)) return -kEINVAL;
      uint32_t word;
      if (code == netdrv::kEtherGetLinkMode) {
        LinkMode(s, &word);
        std::memcpy(data, &word, sizeof word);
        return 0;
      }
      std::memcpy(&word, data, sizeof word);
      s.state.speed_word = word & ~uint32_t(netdrv::kEtherLinkUp);
      Printf("[yoldev] %s link mode 0x%x\n", name, unsigned(word));
      return 0;
    }
    case netdrv::kEtherMdioAttach:
    case netdrv::kEtherMdioDetach:
      s.state.mdio_attached = code == netdrv::kEtherMdioAttach;
      Printf("[yoldev] %s mdio %s\n", name, s.state.mdio_attached ? "attach" : "detach");
      return 0;
    case netdrv::kEtherMdioRead:
    case netdrv::kEtherMdioWrite: {
      // The record is copied into a local before use and copied back only on a successful read, so
      // a write or an error leaves the caller's buffer untouched.
      if (size < sizeof(QuvEtherMdio)) return -kEINVAL;
      QuvEtherMdio m;
      std::memcpy(&m, data, sizeof m);
      int rc = Mdio(s, code, &m);
      if (rc == 0 && code == netdrv::kEtherMdioRead) std::memcpy(data, &m, sizeof m);
      return rc;
    }
    default:
      return -kEINVAL;
  }
}

int PlugEvent(int index, void* record, unsigned size) {
  // The record is size-checked but never read; only the index matters.
  if (!record || size < sizeof(uint32_t)) return -kEINVAL;
  char name[IF_NAMESIZE] = {};
  if (index <= 0 || !if_indextoname(unsigned(index), name) || std::strcmp(name, kName) != 0)
    return -kENODEV;
  // Carrier is read before taking the mutex, so the lock is held only while the counter is
  // incremented.
  bool link = Carrier(name);
  {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.state.plug_events++;
  }
  Printf("[yoldev] %s plug event: link %s\n", name, link ? "up" : "down");
  iflist::PostDriverEvent(index, link ? iflist::kEventLinkUp : iflist::kEventLinkDown);
  return 0;
}

}  // namespace platform::ether
