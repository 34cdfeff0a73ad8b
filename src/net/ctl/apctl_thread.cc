// The access-point thread "QuvNetApctl": its waits, the interface-event handler of "wlan1" and
// the four states (stopped, starting the access point, setting up the LAN, started).
#include <strings.h>

#include <cstring>

#include "net/config/quv_netconfig.h"
#include "net/config/quv_netconfig_device.h"
#include "net/config/quv_netdhcp.h"
#include "net/ctl/apctl_internal.h"
#include "net/ctl/settings.h"
#include "net/libnet/quv_net.h"
#include "platform/iflist.h"

namespace apctl {
namespace {

namespace nd = platform::netdrv;
namespace pi = platform::iflist;

constexpr uint32_t kRoundUs = 100000;
constexpr int kDhcpdStackSize = 4096;
// Bits of an earlier connection's handler that the stopped state clears as well.
constexpr uint64_t kLinkEvent = 0x08;

// The access point's own network: 192.168.52.1/24, or one network up when that one is taken.
constexpr uint32_t kApAddress = 0xC0A83401;  // host order
constexpr uint32_t kApNetmask = 0xFFFFFF00;
constexpr uint32_t kApNetwork = 0xC0A83400;

// What the thread hands to the socket library's event dispatch, and the handler gets back as
// its wait record: dispatch the pending events, or drop some kinds of them.
enum RequestType : int32_t { kDispatch = 0, kDropAll = 1, kDropUp = 2, kDropDown = 3 };
struct EventRequest {
  int32_t type;
  uint8_t scan_mode;  // always 0: the access point scans nothing
  int32_t interface;
  Context* context;
  uint64_t mask;  // the result bits the wait asks for
  uint64_t* result;
};

struct Transition {
  bool chosen;
  int32_t next;
  int32_t event;
};
constexpr Transition kStay = {false, 0, 0};
Transition Go(int32_t next, int32_t event) {
  return {true, next, event};
}

// A start abandoned because the thread must end.
constexpr int32_t kAborted = 1;

uint64_t OnInterfaceEvent(int interface, uint64_t events, void*, void* wait_record) {
  auto* r = static_cast<EventRequest*>(wait_record);
  constexpr uint64_t kUp = pi::kEventUpDone, kDown = pi::kEventDownDone,
                     kFailure = pi::kEventFailure;
  if (!r) return events;
  switch (r->type) {
    case kDropAll:
      return events & ~(kUp | kDown | kFailure);
    case kDropUp:
      return interface == r->interface ? events & ~(kUp | kFailure) : events;
    case kDropDown:
      return interface == r->interface ? events & ~(kDown | kFailure) : events;
    default:
      break;
  }
  if (interface != kInterface) return 0;
  uint64_t got = 0;
  if (events & kUp) got |= kIfUp;
  if (events & kDown) got |= kIfDown;
  if (events & kFailure) {
    got |= kIfFailure;
    unsigned status = 0;
    if ((r->mask & kIfUp) && quvNetEventCallbackGetError(kInterface, &status, 0) == 0)
      r->context->error = int32_t(status);
  }
  if ((events & nd::kWlanEventApStopped) && (r->mask & kApEvent)) {
    got |= kApEvent;
    r->context->error = kQuvNetApctlErrorApEvent;
  }
  *r->result |= got & r->mask;
  return 0;
}

uint64_t Dispatch(RequestType type, uint64_t mask) {
  uint64_t result = 0;
  EventRequest r{type, 0, kInterface, &g_context, mask, &result};
  quvNetEventCallbackWaitCB(0, &r, 0);
  return result;
}

// One wait: 100 ms rounds on the event flag, each followed by the interface events and a read
// of the switch. It ends with the bits asked for; with an empty result when the switch turns on
// in retry mode, or after one round when asked. A switch that turns off is kept as the bit
// kSwitchOff until a wait asks for it.
uint64_t Wait(uint64_t mask, bool single_round) {
  Context& c = g_context;
  if ((mask & kTerminate) && (c.flags.load() & kTerminating)) return kTerminate;
  for (;;) {
    uint64_t result = 0;
    quvNacWaitEventFlag(c.event_flag, mask, &result, &kRoundUs);
    result |= Dispatch(kDispatch, mask);
    int on = ReadSwitch();
    bool turned_on = !c.ap_switch && on;
    if (c.ap_switch && !on) {
      if (mask & kSwitchOff)
        result |= kSwitchOff;
      else
        quvNacSetEventFlag(c.event_flag, kSwitchOff);
    }
    c.ap_switch = on;
    if (result & kTerminate) c.flags.fetch_or(kTerminating);
    if (result || single_round) return result;
    if (turned_on && (c.flags.load() & kRetryMode)) return 0;
  }
}

// Waits for one of `bits` (or the end of the thread), however long it takes.
uint64_t WaitFor(uint64_t bits) {
  for (;;)
    if (uint64_t r = Wait(bits | kTerminate, false) & (bits | kTerminate)) return r;
}

void Notify(int32_t previous, int32_t state, int32_t event) {
  int32_t error = event == kQuvNetApctlEventError ? g_context.error : 0;
  Locked lock(&g_shared.callback_lock);
  for (const Callback& cb : g_shared.callbacks)
    if (cb.function) cb.function(previous, state, event, error, 0, cb.argument);
}

// --- Starting and stopping the access point ------------------------------------------------------

uint8_t SecurityClass(int32_t security) {
  switch (security) {
    case 1:
      return nd::kWlanSecurityWep;
    case 3:
    case 4:
      return nd::kWlanSecurityWpa;
    case 5:
    case 6:
      return nd::kWlanSecurityWpa2;
    default:
      return nd::kWlanSecurityNone;
  }
}

void BuildStart(const QuvNetApctlSettings& s, const QuvNetCtlKey& key, uint8_t option,
                QuvWlanBssRecord* r) {
  std::memset(r, 0, sizeof *r);
  QuvWlanBssSettings& b = r->bss;
  b.security = SecurityClass(s.security);
  if (b.security == nd::kWlanSecurityWep) {
    b.wep_key_class = key.length == 5 ? 1 : 2;
    for (auto& slot : b.wep_keys) std::memcpy(slot, key.key, sizeof slot);
  } else if (b.security != nd::kWlanSecurityNone) {
    b.key_form = key.hex ? nd::kWlanKeyPsk : nd::kWlanKeyPassphrase;
    std::memcpy(b.key, key.key, sizeof b.key);
    b.key_length = uint32_t(key.length);
  }
  size_t n = strnlen(s.ssid, sizeof b.ssid);
  std::memcpy(b.ssid, s.ssid, n);
  b.ssid_length = uint8_t(n);
  b.option = option;
}

// Brings "wlan1" up and starts the access point on it. 0, kAborted, or the error.
int32_t StartAccessPoint(const QuvNetApctlSettings& s) {
  Context& c = g_context;
  if (!c.ap_switch) return kQuvNetApctlErrorSwitchOff;
  Dispatch(kDropUp, 0);
  quvNacClearEventFlag(c.event_flag, ~(kIfUp | kIfFailure));
  if (int rc = quvNetConfigUpInterface(kInterface)) return rc;
  uint64_t r = WaitFor(kIfUp | kIfFailure);
  if (r & kTerminate) return kAborted;
  // A failure that left no code of its own still fails the start.
  if (r & kIfFailure) return c.error < 0 ? c.error : kQuvNetConfigErrorUp;
  if (int rc = _quv_net_prepare_wireless_key(s.security, s.key, kQuvNetApctlKeyRules, &c.key))
    return rc;
  QuvWlanBssRecord record;
  BuildStart(s, c.key, s.start_option, &record);
  int rc = quvNetConfigWlanApStart(kInterface, &record);
  if (rc == nd::kWlanErrorApOption) {
    // The driver does not support the option: once more without it.
    BuildStart(s, c.key, 0, &record);
    rc = quvNetConfigWlanApStart(kInterface, &record);
  }
  if (rc == 0) {
    Locked lock(&g_shared.lock);
    std::memcpy(&c.description, reinterpret_cast<const uint8_t*>(&record) + sizeof(QuvWlanHeader),
                sizeof c.description);
  }
  explicit_bzero(&record, sizeof record);
  return rc;
}

void StopAccessPoint() {
  Context& c = g_context;
  quvNetConfigWlanApStop(kInterface);
  Dispatch(kDropDown, 0);
  quvNacClearEventFlag(c.event_flag, ~(kIfDown | kIfFailure));
  if (quvNetConfigDownInterface(kInterface) == 0) WaitFor(kIfDown | kIfFailure);
}

// --- The LAN ---------------------------------------------------------------------------------

void NoDhcpdEvents(void*, int, int) {}

// The first address of an interface; zero when it has none.
QuvNetConfigIfaddr FirstAddress(int interface) {
  QuvNetConfigIfaddr a{};
  if (quvNetConfigGetIfaddr(interface, &a, 1) < 0) a = QuvNetConfigIfaddr{};
  return a;
}

int32_t SetUpLan(const QuvNetApctlSettings& s) {
  Context& c = g_context;
  // The network the console is connected to: the wired one, else the wireless one.
  QuvNetConfigIfaddr other = FirstAddress(kQuvNetIfEth0);
  if (other.address == 0 || other.netmask == 0) other = FirstAddress(kQuvNetIfWlan0);
  uint32_t address = quvNetHtonl(kApAddress), netmask = quvNetHtonl(kApNetmask);
  if ((other.address & other.netmask) == quvNetHtonl(kApNetwork))
    address = quvNetHtonl(kApAddress - kApNetmask);
  if (int rc = quvNetConfigSetIfaddr(kInterface, &address, nullptr, &netmask)) {
    quvNetConfigDelIfaddr(kInterface);
    return rc;
  }
  {
    Locked lock(&g_shared.lock);
    c.address = address;
    c.netmask = netmask;
  }
  quvNetConfigAddMRoute(&address);
  if (s.dhcp_server) {
    QuvNetConfigIfaddr own = FirstAddress(kInterface);
    QuvNetDhcpdParam p{own.address, own.netmask, 0, 0, 0, 0};
    if (int rc = quvNetDhcpdStart(kInterface, NoDhcpdEvents, &c, kDhcpdStackSize, c.priority, &p))
      return rc;
    g_shared.dhcpd_started = true;
  }
  return 0;
}

void RemoveLan() {
  Context& c = g_context;
  if (g_shared.dhcpd_started) {
    quvNetDhcpdStop(kInterface);
    g_shared.dhcpd_started = false;
  }
  quvNetConfigDelIfaddr(kInterface);
  uint32_t address;
  {
    Locked lock(&g_shared.lock);
    address = c.address;
    c.address = c.netmask = 0;
  }
  if (address) quvNetConfigDelMRoute(&address);
}

// Everything down, and idle again.
void TearDown() {
  RemoveLan();
  StopAccessPoint();
  explicit_bzero(&g_context.key, sizeof g_context.key);
  SetFlags(kIdle, 0);
}

QuvNetApctlSettings Snapshot() {
  Locked lock(&g_shared.lock);
  return g_context.settings;
}

// --- States ----------------------------------------------------------------------------------

Transition Stopped() {
  Context& c = g_context;
  Dispatch(kDropAll, 0);
  quvNacClearEventFlag(c.event_flag, ~(kApEvent | kLinkEvent | kSwitchOff));
  c.error = 0;
  bool single = c.ap_switch && (c.flags.load() & kRetryMode);
  uint64_t r = Wait(kStartRequest | kStopRequest | kTerminate | kRestartRequest, single);
  if (r & kTerminate) return kStay;
  if (r & kStopRequest) {
    SetFlags(kIdle, kRetryMode);
    return Go(kQuvNetApctlStateStopped, kQuvNetApctlEventStopped);
  }
  if (r & kRestartRequest) {
    SetFlags(kIdle, 0);
    return Go(kQuvNetApctlStateStopped, kQuvNetApctlEventRestart);
  }
  if (r & kStartRequest) return Go(kQuvNetApctlStateStarting, kQuvNetApctlEventStartRequest);
  if (!c.ap_switch || !(c.flags.load() & kRetryMode)) return kStay;
  // Retry mode: start again, with the registry's settings of now when they pass the check.
  QuvNetApctlSettings s;
  if (ReadSettings(&s) == 0 && CheckSettings(&s) == 0) {
    Locked lock(&g_shared.lock);
    c.settings = s;
  }
  explicit_bzero(&s, sizeof s);
  _quv_net_pace_retry(&c.last_retry_us, &c.retry_count);
  return Go(kQuvNetApctlStateStarting, kQuvNetApctlEventRetry);
}

Transition Starting() {
  Context& c = g_context;
  QuvNetApctlSettings s = Snapshot();
  int32_t rc = StartAccessPoint(s);
  explicit_bzero(&s, sizeof s);
  if (rc == 0) return Go(kQuvNetApctlStateLanSetup, kQuvNetApctlEventApRunning);
  TearDown();
  if (rc == kAborted) return Go(kQuvNetApctlStateStopped, kQuvNetApctlEventStopped);
  c.error = rc;
  return Go(kQuvNetApctlStateStopped, kQuvNetApctlEventError);
}

Transition SettingUpLan() {
  Context& c = g_context;
  QuvNetApctlSettings s = Snapshot();
  int32_t rc = SetUpLan(s);
  explicit_bzero(&s, sizeof s);
  if (rc != 0) {
    c.error = rc;
    TearDown();
    return Go(kQuvNetApctlStateStopped, kQuvNetApctlEventError);
  }
  QuvNetConfigIfaddr own = FirstAddress(kInterface);
  if (own.address) {
    Locked lock(&g_shared.lock);
    c.address = own.address;
    c.netmask = own.netmask;
  }
  return Go(kQuvNetApctlStateStarted, kQuvNetApctlEventLanReady);
}

Transition Started() {
  Context& c = g_context;
  uint64_t r = Wait(kStopRequest | kApEvent | kSwitchOff | kRestartRequest, false);
  int32_t event;
  if (r & kStopRequest) {
    event = kQuvNetApctlEventStopped;
  } else if (r & kSwitchOff) {
    c.error = kQuvNetApctlErrorSwitchOff;
    event = kQuvNetApctlEventError;
  } else if (r & kRestartRequest) {
    event = kQuvNetApctlEventRestart;
  } else if (r & kApEvent) {
    event = kQuvNetApctlEventError;  // the handler left kQuvNetApctlErrorApEvent
  } else {
    return kStay;
  }
  TearDown();
  return Go(kQuvNetApctlStateStopped, event);
}

Transition Handle(int32_t state) {
  switch (state) {
    case kQuvNetApctlStateStarting:
      return Starting();
    case kQuvNetApctlStateLanSetup:
      return SettingUpLan();
    case kQuvNetApctlStateStarted:
      return Started();
    default:
      return Stopped();
  }
}

void Run() {
  Context& c = g_context;
  int32_t state = kQuvNetApctlStateStopped;
  for (;;) {
    Transition t = Handle(state);
    if (state == kQuvNetApctlStateStopped && (c.flags.load() & kTerminating)) break;
    if (!t.chosen) continue;
    int32_t previous = state;
    state = t.next;
    c.event = t.event;
    c.state = state;
    Notify(previous, state, t.event);
  }
}

}  // namespace

void* Thread(void*) {
  Context& c = g_context;
  c.ap_switch = ReadSwitch();
  // Interface 5's own events, and every interface's comings and goings, so that a "wlan1" that
  // appears later is registered then.
  bool all = quvNetEventCallbackCreate(kQuvNetIfAll, OnInterfaceEvent, &c, 0) == 0;
  bool own = all && quvNetEventCallbackCreate(kInterface, OnInterfaceEvent, &c, 0) == 0;
  if (own) Run();
  if (own) quvNetEventCallbackDestroy(kInterface, 0);
  if (all) quvNetEventCallbackDestroy(kQuvNetIfAll, 0);
  return nullptr;
}

}  // namespace apctl
