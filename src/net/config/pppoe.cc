// The PPPoE client: the kernel runs the protocol; this file configures the PPPoE interface, polls
// the link once a second and installs what the link negotiated.
#include <string.h>

#include <atomic>
#include <cstring>

#include "net/config/quv_net_pppoe.h"
#include "net/config/quv_netconfig.h"
#include "net/libnet/quv_net.h"
#include "platform/iflist.h"
#include "platform/netdrv.h"

namespace {

namespace nd = platform::netdrv;
namespace pn = platform::net;

constexpr char kName[] = "QuvNetPppoe";
constexpr int kPollUs = 1000000;
constexpr int kAuthenticatingPollLimit = 11;
constexpr int32_t kAuthFailuresAllowed = 1;
constexpr int32_t kAskBothDns = 3;
constexpr size_t kNameBytes = 16;

// The PPPoE error tags that name their failure.
constexpr uint32_t kTagServiceNameError = 0x0201;
constexpr uint32_t kTagAcSystemError = 0x0202;
constexpr uint32_t kTagGenericError = 0x0203;

// Flag bits of the instance.
constexpr uint32_t kFlagInCallback = 0x2;
constexpr uint32_t kFlagStop = 0x4;

struct pppoe_info {
  int ether;
  int pppoe;
  QuvNetPppoeCallback callback;
  void* argument;
  QuvNetPppoeParam param;  // holds the password: wiped when the instance is released
  unsigned thread;
  int socket;
  // Read by the thread between its sleeps and set by the stop from the caller's thread.
  std::atomic<uint32_t> flags;
  QuvNetThreadParam thread_param;  // must live while the thread runs
};

pppoe_info g_info;
// The instance while one exists. Start and stop run on the caller's thread, the polling on the
// PPPoE thread; the pointer is atomic so that a racing second start sees it.
std::atomic<pppoe_info*> g_pinfo{nullptr};

void Clear(pppoe_info* p) {
  explicit_bzero(&p->param, sizeof p->param);
  p->ether = p->pppoe = 0;
  p->callback = nullptr;
  p->argument = nullptr;
  p->thread = 0;
  p->socket = -1;
  p->flags.store(0);
  p->thread_param = QuvNetThreadParam{};
}

void Release(pppoe_info* p) {
  Clear(p);
  g_pinfo.store(nullptr);
}

void NameOf(int ifNumber, char* out) {
  std::memset(out, 0, kNameBytes);
  std::strncpy(out, quvNetGetIfName(ifNumber), kNameBytes - 1);
}

template <class Record>
int Request(const pppoe_info* p, uint32_t request, Record* record) {
  NameOf(p->pppoe, record->name);
  return quvNetIoctl(p->socket, request, record);
}

// One word of the PPP layer; false when the request failed.
bool ReadValue(const pppoe_info* p, uint32_t request, int32_t* value) {
  QuvPppoeValueRequest r{};
  if (Request(p, request, &r) < 0) return false;
  *value = r.value;
  return true;
}

bool WriteValue(const pppoe_info* p, uint32_t request, int32_t value) {
  QuvPppoeValueRequest r{};
  r.value = value;
  return Request(p, request, &r) >= 0;
}

void Notify(pppoe_info* p, int event, int code) {
  if (!p->callback) return;
  p->flags.fetch_or(kFlagInCallback);
  p->callback(p->argument, event, code);
  p->flags.fetch_and(~kFlagInCallback);
}

bool StopRequested(const pppoe_info* p) {
  return (p->flags.load() & kFlagStop) != 0;
}

// Why the link failed, from the discovery state, the last error tag and the failure reason.
int32_t pppoe_set_errno(const pppoe_info* p) {
  int32_t state;
  if (!ReadValue(p, nd::kIoctlPppoeGetDiscoveryState, &state))
    return kQuvNetPppoeErrorDiscoveryState;
  int32_t result = 0;
  switch (state) {
    case 0:
      result = kQuvNetPppoeErrorDiscovery0;
      break;
    case 1:
      result = kQuvNetPppoeErrorDiscovery1;
      break;
    case 3:
      result = kQuvNetPppoeErrorDiscovery3;
      break;
    case 6:
      result = kQuvNetPppoeErrorDiscovery6;
      break;
    case 2:
    case 4: {
      QuvPppoeErrorTagRequest tag{};
      if (Request(p, nd::kIoctlPppoeGetErrorTag, &tag) < 0) return kQuvNetPppoeErrorTag;
      if (tag.type == kTagServiceNameError)
        result = kQuvNetPppoeErrorServiceName;
      else if (tag.type == kTagAcSystemError)
        result = kQuvNetPppoeErrorAcSystem;
      else if (tag.type == kTagGenericError)
        result = kQuvNetPppoeErrorGeneric;
      break;
    }
    default:
      break;
  }
  int32_t reason;
  if (!ReadValue(p, nd::kIoctlPppGetFailureReason, &reason)) return kQuvNetPppoeErrorPhase;
  if (reason == 2)
    result = kQuvNetPppoeErrorReason2;
  else if (reason == 3)
    result = kQuvNetPppoeErrorReason3;
  else if (reason == 4)
    result = kQuvNetPppoeErrorReason4;
  // A failed link is never reported as success: without a named cause it gets a code of its own.
  return result ? result : kQuvNetPppoeErrorLinkFailed;
}

// Waits for the negotiated address. 0 with *entry filled when connected, 1 when a stop came
// first, else the failure code.
int32_t Connect(pppoe_info* p, QuvNetConfigIfaddr* entry, uint32_t* last_address) {
  int32_t phase;
  if (!ReadValue(p, nd::kIoctlPppGetPhase, &phase)) return kQuvNetPppoeErrorPhase;
  int authenticating = 0;  // never reset: a peer that keeps asking fails after eleven polls
  for (;;) {
    if (phase == nd::kPppPhaseAuthenticate && ++authenticating >= kAuthenticatingPollLimit)
      return pppoe_set_errno(p);
    if (phase == nd::kPppPhaseDead) return pppoe_set_errno(p);
    int rc = quvNetConfigGetIfaddr(p->pppoe, entry, 1);
    if (rc != 0) return rc;
    *last_address = entry->address;
    if (entry->address != 0) return 0;
    if (StopRequested(p)) return 1;
    quvNetUsleep(kPollUs);
    if (!ReadValue(p, nd::kIoctlPppGetPhase, &phase)) return kQuvNetPppoeErrorPhase;
  }
}

// Installs the default route, the DNS servers and the multicast route of a connected link.
int32_t Install(pppoe_info* p, const QuvNetConfigIfaddr& entry) {
  int rc = quvNetConfigSetDefaultRoute(&entry.destination);
  if (rc != 0) return rc;
  QuvNetInAddr dns[2];
  if (p->param.flags & kQuvNetPppoeUseOwnDns) {
    dns[0].s_addr = p->param.dns1;
    dns[1].s_addr = p->param.dns2;
  } else {
    QuvPppoeDnsRequest r{};
    if (Request(p, nd::kIoctlPppGetDns, &r) < 0) return kQuvNetPppoeErrorDns;
    dns[0].s_addr = r.dns[0];
    dns[1].s_addr = r.dns[1];
  }
  rc = quvNetSetDnsInfoToKernel(dns, 0);
  if (rc != 0) return rc;
  quvNetConfigAddMRoute(&entry.address);
  return 0;
}

// Watches a connected link. 1 when a stop came, else the failure code.
int32_t Watch(pppoe_info* p) {
  for (;;) {
    int32_t phase;
    if (!ReadValue(p, nd::kIoctlPppGetPhase, &phase)) return kQuvNetPppoeErrorPhase;
    if (phase == nd::kPppPhaseDead) return pppoe_set_errno(p);
    if (StopRequested(p)) return 1;
    quvNetUsleep(kPollUs);
  }
}

void pppoe_thread(void*) {
  pppoe_info* p = g_pinfo.load();
  uint32_t last_address = 0;
  int32_t outcome;  // 1: stopped on request; otherwise the failure code
  static constexpr uint32_t kAny = 0;
  static const uint32_t kPlaceholderPeer = quvNetHtonl(1);
  outcome = quvNetConfigSetIfaddr(p->pppoe, &kAny, &kPlaceholderPeer, nullptr);
  if (outcome == 0) {
    QuvNetConfigIfaddr entry{};
    outcome = Connect(p, &entry, &last_address);
    if (outcome == 0) {
      outcome = Install(p, entry);
      if (outcome == 0) {
        Notify(p, kQuvNetPppoeEventConnected, 0);
        outcome = Watch(p);
      }
    }
  }
  bool stopped = outcome == 1;
  if (!stopped) Notify(p, kQuvNetPppoeEventFailed, outcome);
  // Clean up: the interface goes down (with its routes) before its addresses are deleted.
  quvNetConfigDownInterface(p->pppoe);
  quvNetUsleep(kPollUs);
  quvNetConfigDelIfaddr(p->pppoe);
  quvNetConfigDelMRoute(&last_address);
  quvNetConfigDelDefaultRoute();
  QuvNetInAddr none[2] = {};
  quvNetSetDnsInfoToKernel(none, 0);
  Notify(p, kQuvNetPppoeEventEnded, stopped ? 0 : outcome);
  quvNetThreadExit();
}

// Undoes a start that failed at some step: the interface (once created), the socket, the instance.
int Fail(pppoe_info* p, int32_t code, bool destroy) {
  if (destroy) {
    QuvPppoeIfRequest r{};
    Request(p, nd::kIoctlIfDestroy, &r);
  }
  quvNetSocketClose(p->socket);
  Release(p);
  return code;
}

}  // namespace

int quvNetPppoeStart(int etherInterface, int pppoeInterface, QuvNetPppoeCallback callback,
                     void* argument, int stackSize, int priority, const QuvNetPppoeParam* param) {
  if (!param) return kQuvNetErrorInvalid;
  pppoe_info* expected = nullptr;
  if (!g_pinfo.compare_exchange_strong(expected, &g_info)) return kQuvNetPppoeErrorExists;
  pppoe_info* p = &g_info;
  Clear(p);
  p->ether = etherInterface;
  p->pppoe = pppoeInterface;
  p->callback = callback;
  p->argument = argument;
  std::memcpy(&p->param, param, sizeof p->param);
  // Texts longer than the record are cut, never read past it.
  p->param.user[sizeof p->param.user - 1] = '\0';
  p->param.password[sizeof p->param.password - 1] = '\0';

  p->socket = quvNetSocket(kName, pn::kAfInet, pn::kSockDgram, 0);
  if (p->socket < 0) {
    Release(p);
    return kQuvNetPppoeErrorSocket;
  }
  QuvPppoeIfRequest create{};
  if (Request(p, nd::kIoctlIfCreate, &create) < 0) return Fail(p, kQuvNetPppoeErrorCreate, false);

  QuvPppoeDiscoveryRequest discovery{};
  NameOf(etherInterface, discovery.ether);
  if (Request(p, nd::kIoctlPppoeDiscovery, &discovery) < 0)
    return Fail(p, kQuvNetPppoeErrorDiscoveryParam, true);
  if (p->param.mtu >= 1 && p->param.mtu <= kQuvNetPppoeMaxMtu) {
    QuvPppoeIfRequest mtu{};
    mtu.value = p->param.mtu;
    if (Request(p, platform::iflist::kIoctlSetMtu, &mtu) < 0)
      return Fail(p, kQuvNetPppoeErrorDiscoveryParam, true);
  }

  // Each length counts the terminating NUL; an empty text goes as length 0 and no pointer.
  QuvPppoeAuthRequest auth{};
  size_t user = std::strlen(p->param.user), password = std::strlen(p->param.password);
  auth.user_length = user ? uint32_t(user + 1) : 0;
  auth.user = user ? p->param.user : nullptr;
  auth.password_length = password ? uint32_t(password + 1) : 0;
  auth.password = password ? p->param.password : nullptr;
  int rc = Request(p, nd::kIoctlPppAuth, &auth);
  explicit_bzero(&auth, sizeof auth);
  if (rc < 0 || !WriteValue(p, nd::kIoctlPppMaxAuthFailures, kAuthFailuresAllowed))
    return Fail(p, kQuvNetPppoeErrorAuth, true);
  if (!(p->param.flags & kQuvNetPppoeUseOwnDns) &&
      !WriteValue(p, nd::kIoctlPppDnsRequest, kAskBothDns))
    return Fail(p, kQuvNetPppoeErrorDnsRequest, true);

  p->thread_param = QuvNetThreadParam{pppoe_thread, nullptr, stackSize, priority, 0};
  rc = quvNetThreadCreate(&p->thread, &p->thread_param, kName);
  if (rc != 0) return Fail(p, rc, true);
  return 0;
}

int quvNetPppoeStop(int) {
  pppoe_info* p = g_pinfo.load();
  if (!p) return kQuvNetPppoeErrorNoInstance;
  p->flags.fetch_or(kFlagStop);
  quvNetThreadJoin(p->thread);
  QuvPppoeIfRequest destroy{};
  Request(p, nd::kIoctlIfDestroy, &destroy);
  quvNetSocketClose(p->socket);
  Release(p);
  return 0;
}
