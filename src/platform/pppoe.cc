#include "platform/pppoe.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/errno.h"
#include "platform/iflist.h"
#include "platform/log.h"
#include "platform/net.h"
#include "platform/netdrv.h"
#include "platform/netlink.h"

namespace platform::pppoe {
namespace {

namespace nd = platform::netdrv;

constexpr char kClonePrefix[] = "pppoe";
constexpr size_t kMaxText = 128;  // user name and password, NUL included

struct Sim {
  std::mutex mutex;
  Session session;
  int tun = -1;
  // Kept outside Session so that Get never copies it out; it is wiped before each replacement and
  // on Destroy.
  std::string password;
  std::vector<Step> script;
};

Sim& S() {
  static Sim* sim = new Sim();
  return *sim;
}

void WipePassword(Sim& s) {
  if (!s.password.empty()) explicit_bzero(s.password.data(), s.password.size());
  s.password.clear();
}

std::string NameOf(const void* request) {
  char name[IF_NAMESIZE] = {};
  // At most IF_NAMESIZE - 1 bytes go into a zeroed buffer, so the name is always terminated: a
  // 16-byte name is cut to 15 characters.
  std::memcpy(name, request, IF_NAMESIZE - 1);
  return name;
}

int SetUp(const std::string& name) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -LastError();
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IF_NAMESIZE - 1);
  int rc = 0;
  if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
    rc = -LastError();
  } else if (!(ifr.ifr_flags & IFF_UP)) {
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) rc = -LastError();
  }
  close(s);
  return rc;
}

// The PPP layer's network phase: the negotiated address with the peer as its destination.
int Negotiated(const std::string& name, uint32_t address, uint32_t peer) {
  int rc = SetUp(name);
  if (rc < 0) return rc;
  unsigned index = if_nametoindex(name.c_str());
  if (!index) return -kENXIO;
  netlink::Socket nl;
  rc = nl.Open();
  if (rc < 0) return rc;
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = 32;
  ifa.ifa_index = index;
  // A /32 with IFA_LOCAL as the own address and IFA_ADDRESS as the peer makes a point-to-point
  // address; NLM_F_CREATE|NLM_F_REPLACE creates it or replaces an existing one.
  return nl.Request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &ifa, sizeof ifa, [&](nlmsghdr* m) {
    netlink::AddAttribute(m, IFA_LOCAL, &address, 4);
    netlink::AddAttribute(m, IFA_ADDRESS, &peer, 4);
  });
}

// With the lock held.
void ApplyLocked(Sim& s, const Step& step) {
  s.session.current = step;
  // connected latches within a session: once an address is set, later steps only update current. A
  // failed attempt leaves connected false, so the next step with an address retries.
  if (!s.session.exists || !step.address || s.session.connected) return;
  int rc = Negotiated(s.session.name, step.address, step.peer);
  if (rc < 0) {
    Printf("[yoldev] %s address not set (errno %d)\n", s.session.name.c_str(), -rc);
    return;
  }
  s.session.connected = true;
  Printf("[yoldev] %s network phase\n", s.session.name.c_str());
}

void Destroy(Sim& s) {
  if (s.tun >= 0) close(s.tun);  // the TUN device goes with its last descriptor
  s.tun = -1;
  WipePassword(s);
  s.session = Session{};
}

int Create(Sim& s, const std::string& name) {
  // The name must be the prefix plus at least one character. With the 5-character prefix, "pppoe0"
  // passes, while "pppoe" and "eth0" are kEINVAL.
  if (name.compare(0, sizeof kClonePrefix - 1, kClonePrefix) != 0 ||
      name.size() == sizeof kClonePrefix - 1)
    return -kEINVAL;
  if (s.session.exists) return -kEEXIST;
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -LastError();
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IF_NAMESIZE - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // IFF_TUN|IFF_NO_PI attaches the name to a TUN device; on failure the descriptor is closed, so
  // nothing stays open.
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = LastError();
    close(fd);
    return -e;
  }
  s.tun = fd;
  s.session = Session{};
  s.session.exists = true;
  s.session.name = name;
  s.session.current.phase = nd::kPppPhaseEstablish;
  Printf("[yoldev] %s created\n", name.c_str());
  return 0;
}

int Auth(Sim& s, const QuvPppoeAuthRequest& r) {
  if ((r.user_length && !r.user) || (r.password_length && !r.password)) return -kEFAULT;
  if (r.user_length > kMaxText || r.password_length > kMaxText) return -kEINVAL;
  // Each length counts the terminating NUL.
  if (r.user && strnlen(r.user, r.user_length) + 1 != r.user_length) return -kEINVAL;
  if (r.password && strnlen(r.password, r.password_length) + 1 != r.password_length)
    return -kEINVAL;
  s.session.user = r.user ? r.user : "";
  s.session.user_length = r.user_length;
  s.session.password_length = r.password_length;
  s.session.password_null = r.password == nullptr;
  WipePassword(s);
  // Stored without the NUL. password_null keeps a null password apart from an empty one, which
  // PasswordIs relies on.
  if (r.password) s.password.assign(r.password, r.password_length - 1);
  Printf("[yoldev] %s authentication as \"%s\"\n", s.session.name.c_str(), s.session.user.c_str());
  return 0;
}

int32_t ReadValue(const void* argument) {
  int32_t v;
  // The 32-bit value follows the 16-byte name; memcpy allows an unaligned argument.
  std::memcpy(&v, static_cast<const uint8_t*>(argument) + 16, sizeof v);
  return v;
}

void WriteValue(void* argument, int32_t v) {
  std::memcpy(static_cast<uint8_t*>(argument) + 16, &v, sizeof v);
}

}  // namespace

void Script(const std::vector<Step>& steps) {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.script = steps;
}

void Apply(const Step& step) {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  ApplyLocked(s, step);
}

Session Get() {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.session;
}

bool PasswordIs(const char* password) {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // False for a null argument, for no session and for a null password. An empty password given
  // with length 1 equals "".
  return password && s.session.exists && !s.session.password_null && s.password == password;
}

void Reset() {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  Destroy(s);
  s.script.clear();
}

bool IsSession(const char* name) {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.session.exists && s.session.name == name;
}

int Request(uint32_t request, void* argument) {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Every request carries the interface name first. Creation is handled before the session check,
  // since no session exists yet.
  std::string name = NameOf(argument);
  if (request == nd::kIoctlIfCreate) return Create(s, name);
  if (!s.session.exists || s.session.name != name) return -kENXIO;
  switch (request) {
    case nd::kIoctlIfDestroy:
      Printf("[yoldev] %s destroyed\n", name.c_str());
      Destroy(s);
      return 0;
    case nd::kIoctlPppoeDiscovery: {
      QuvPppoeDiscoveryRequest r;
      std::memcpy(&r, argument, sizeof r);
      std::string ether = NameOf(r.ether);
      if (ether.empty() || !if_nametoindex(ether.c_str())) return -kENXIO;
      s.session.ether = ether;
      Printf("[yoldev] %s discovery over %s\n", name.c_str(), ether.c_str());
      return 0;
    }
    case nd::kIoctlPppAuth: {
      QuvPppoeAuthRequest r;
      std::memcpy(&r, argument, sizeof r);
      return Auth(s, r);
    }
    case nd::kIoctlPppMaxAuthFailures:
      s.session.max_auth_failures = ReadValue(argument);
      return 0;
    case nd::kIoctlPppDnsRequest:
      s.session.dns_request = ReadValue(argument);
      return 0;
    case nd::kIoctlPppGetPhase:
      if (!s.script.empty()) {
        Step step = s.script.front();
        // The last step is never erased, so it repeats: a script {A, B} gives A, B, B, ... on
        // successive reads.
        if (s.script.size() > 1) s.script.erase(s.script.begin());
        ApplyLocked(s, step);
      }
      s.session.phase_reads++;
      WriteValue(argument, s.session.current.phase);
      return 0;
    case nd::kIoctlPppGetDns: {
      QuvPppoeDnsRequest r;
      std::memcpy(&r, argument, sizeof r);
      r.dns[0] = s.session.current.dns[0];
      r.dns[1] = s.session.current.dns[1];
      std::memcpy(argument, &r, sizeof r);
      return 0;
    }
    case nd::kIoctlPppoeGetDiscoveryState:
      WriteValue(argument, s.session.current.discovery_state);
      return 0;
    case nd::kIoctlPppoeGetErrorTag: {
      QuvPppoeErrorTagRequest r;
      std::memcpy(&r, argument, sizeof r);
      r.type = s.session.current.error_tag;
      std::memset(r.data, 0, sizeof r.data);
      std::memcpy(argument, &r, sizeof r);
      return 0;
    }
    case nd::kIoctlPppGetFailureReason:
      WriteValue(argument, s.session.current.failure_reason);
      return 0;
    default:
      return -kENOTTY;
  }
}

// Returns 0 for requests not served here, which leaves them to the caller, and returns 1 with
// *result set.
int InterfaceRequest(int, uint32_t request, void* argument, int* result) {
  Sim& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* req = static_cast<uint8_t*>(argument);
  switch (request) {
    case iflist::kIoctlAddAlias: {
      // {name, address, destination, netmask} as 16-byte socket addresses.
      uint32_t address = 0, destination = 0;
      // Each slot's first byte must be nonzero and its second must be the family, with the address
      // four bytes into the slot: bytes 20 to 23 and 36 to 39.
      if (req[16] && req[17] == net::kAfInet) std::memcpy(&address, req + 20, 4);
      if (req[32] && req[33] == net::kAfInet) std::memcpy(&destination, req + 36, 4);
      if (address != 0) return 0;
      s.session.placeholder = true;
      s.session.placeholder_destination = destination;
      *result = SetUp(s.session.name);
      return 1;
    }
    case iflist::kIoctlSetMtu: {
      int32_t mtu;
      std::memcpy(&mtu, req + 16, sizeof mtu);
      // Recorded only; returning 0 leaves the request to the caller as well.
      s.session.mtu = mtu;
      return 0;
    }
    case iflist::kIoctlDelAddress:
      s.session.placeholder = false;
      return 0;
    default:
      return 0;
  }
}

}  // namespace platform::pppoe
