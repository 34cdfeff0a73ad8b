// The context thread: the four-state machine, its waits and the automatic retries.
#include <atomic>
#include <cstring>
#include <iterator>

#include "net/ctl/netctl_internal.h"
#include "net/ctl/settings.h"
#include "net/libnet/quv_net_if.h"

namespace netctl {
namespace {

// Read through ReadNetFlag on each round of Wait, so the test can install or clear it while the
// context threads run; null means the switch comes from _quv_net_get_net_flag.
std::atomic<SwitchReader> g_switch_reader{nullptr};

// The interfaces whose events the thread hears: all (appearing and going), wired, wireless.
constexpr int kWatched[] = {kQuvNetIfAll, kQuvNetIfEth0, kQuvNetIfWlan0};

// A transition chosen by a state's handler.
struct Next {
  // go false means no transition: ContextThread delivers nothing and calls Handle again for the
  // same state, as Disconnected does after a wait with no request.
  bool go = false;
  int state = 0;
  int event = 0;
};
Next To(int state, int event) { return {true, state, event}; }

// The end of a connection that is not a reconnection: address protocols stopped, link down, idle.
void EndConnection(Context* c) {
  // Cleared first, so the next Connecting runs AOSS selection again and reports its own error
  // rather than the one saved by Reconnect.
  c->flags.fetch_and(~kFlagReconnecting);
  StopProtocols(c);
  LinkDown(c);
  SetIdle(c);
  c->interface = -1;
}

// A link event while obtaining or holding the address: the link is dropped but the interface
// stays up and counted, and the connection goes back to connecting.
Next Reconnect(Context* c) {
  // Saved so that, if the reconnection fails in Connecting, the callback still carries this link
  // error. For example, a wired cable pulled while obtaining saves EtherLinkDown; the switch
  // turned off later ends the reconnection, and the error event still reports EtherLinkDown.
  c->saved_error = c->error.load();
  c->flags.fetch_or(kFlagReconnecting);
  // Only the link goes down: protocols keep running and the interface is neither set idle nor
  // forgotten, unlike EndConnection.
  LinkDown(c);
  return To(kQuvNetCtlStateConnecting, kQuvNetCtlEventReconnect);
}

bool IsAossWireless(const Context* c) {
  return c->settings.device == kQuvNetCtlDeviceWireless &&
         c->settings.selection_mode == kQuvNetCtlSelectAoss;
}

Next Disconnected(Context* c) {
  Lock();
  // Taken under the lock because the settings are shared with threads outside this one.
  if (IsAossWireless(c)) {
    // AOSS chooses the network anew at every connection.
    std::memset(c->settings.ssid, 0, sizeof c->settings.ssid);
    c->settings.security = 0;
  }
  Unlock();
  Dispatch(c, kDropAll);
  quvNcClearEventFlag(c->event_flag, ~uint64_t(kEvError | kEvObtained | kEvReserved40 | kEvSwitchOff));
  c->flags.fetch_and(~(kFlagAddress | kFlagReconnecting));
  // Both errors start at zero, so the next connection reports only what happens to it.
  c->error = 0;
  c->saved_error = 0;

  // With the switch on in retry mode, one round is enough: an empty result still falls through to
  // the retry below. With the switch off, Wait keeps waiting until a request comes or the switch
  // comes on.
  bool single = c->net_switch.load() && (c->flags.load() & kFlagRetry);
  uint64_t r = Wait(c, kEvConnect | kEvDisconnect | kEvScan | kEvTerminate, single);
  // No transition: ContextThread sees Disconnected with the terminating flag set and leaves its
  // loop.
  if (r & kEvTerminate) return {};
  if (r & kEvDisconnect) {
    // A disconnect while already disconnected still gives a Disconnected-to-Disconnected callback
    // with the Disconnected event, which the fixture's Disconnect() waits for.
    SetIdle(c, /*leave_retry=*/true);
    return To(kQuvNetCtlStateDisconnected, kQuvNetCtlEventDisconnected);
  }
  if (r & kEvConnect) return To(kQuvNetCtlStateConnecting, kQuvNetCtlEventRequested);
  // Neither a request nor a live retry: Handle comes back here, clears again and waits again.
  if (!c->net_switch.load() || !(c->flags.load() & kFlagRetry)) return {};
  // Retry mode starts again with the settings of the request. Retries that come quickly one
  // after the other are paced: from the sixth, each waits a second first.
  _quv_net_pace_retry(&c->last_retry, &c->retry_count);
  return To(kQuvNetCtlStateConnecting, kQuvNetCtlEventRetry);
}

Next Connecting(Context* c) {
  int rc = 0;
  // A reconnection keeps the network it already chose, so only a fresh AOSS connection scans.
  if (IsAossWireless(c) && !(c->flags.load() & kFlagReconnecting)) {
    Lock();
    bool busy = c->scan_busy;
    // The scan request is cleared only when no scan is running, under the same lock that guards
    // scan_busy.
    if (!busy) std::memset(&c->scan_request, 0, sizeof c->scan_request);
    Unlock();
    if (busy) {
      rc = kQuvNetCtlErrorBusy;
    } else {
      // At most three scan-and-select rounds, repeated only while no AOSS network is found. After
      // three NoAoss results, rc stays NoAoss and ends the connection as an error.
      for (int attempt = 0; attempt < 3; ++attempt) {
        rc = RunScan(c);
        if (rc == 0) rc = SelectAoss(c);
        if (rc != kQuvNetCtlErrorNoAoss) break;
      }
    }
  }
  if (rc == 0) rc = LinkUp(c);
  if (rc == 0) {
    // The address kept from before a link loss (a reconnection from Obtained) goes straight back
    // to Obtained without starting the address protocols again.
    if (c->flags.load() & kFlagAddress) {
      c->flags.fetch_and(~kFlagReconnecting);
      return To(kQuvNetCtlStateObtained, kQuvNetCtlEventLinkUp);
    }
    return To(kQuvNetCtlStateObtaining, kQuvNetCtlEventLinkUp);
  }
  int event = kQuvNetCtlEventDisconnected;
  // Aborted ends the connection with the Disconnected event and leaves the error untouched.
  if (rc != kQuvNetCtlErrorAborted) {
    event = kQuvNetCtlEventError;
    c->error = rc;
  }
  // Overrides the failure just recorded with the link error saved by Reconnect.
  if (c->flags.load() & kFlagReconnecting) c->error = c->saved_error.load();
  EndConnection(c);
  return To(kQuvNetCtlStateDisconnected, event);
}

bool IsLinkEvent(int32_t error) {
  return error == kQuvNetCtlErrorEtherLinkDown || error == kQuvNetCtlErrorWlanLinkLost ||
         error == kQuvNetCtlErrorWlanDeauth || error == kQuvNetCtlEtherLinkUp;
}

Next Obtaining(Context* c) {
  int rc;
  switch (c->settings.ip_config) {
    case kQuvNetCtlIpDhcp: rc = StartDhcp(c); break;
    case kQuvNetCtlIpStatic: rc = StartStatic(c); break;
    case kQuvNetCtlIpPppoe: rc = StartPppoe(c); break;
    default: rc = kQuvNetCtlErrorIpConfig; break;
  }
  // The address is collected only after its protocol started without error.
  if (rc == 0) rc = CollectAddress(c);
  if (rc == 0) {
    c->flags.fetch_or(kFlagAddress);
    c->flags.fetch_and(~kFlagReconnecting);
    return To(kQuvNetCtlStateObtained, kQuvNetCtlEventObtained);
  }
  int event = kQuvNetCtlEventDisconnected;
  if (rc != kQuvNetCtlErrorAborted) {
    event = kQuvNetCtlEventError;
    c->error = rc;
    // A link event does not end the connection: it returns to Connecting with the Reconnect event.
    if (IsLinkEvent(rc)) return Reconnect(c);
  }
  EndConnection(c);
  return To(kQuvNetCtlStateDisconnected, event);
}

Next Obtained(Context* c) {
  uint64_t r;
  do {
    // Wait can return with nothing from these three bits when the switch came on in retry mode, so
    // the loop waits again.
    r = Wait(c, kEvDisconnect | kEvScan | kEvError | kEvSwitchOff);
  } while (!(r & (kEvDisconnect | kEvError | kEvSwitchOff)));
  int event;
  if (r & kEvDisconnect) {
    event = kQuvNetCtlEventDisconnected;
  } else if (r & kEvSwitchOff) {
    c->error = kQuvNetCtlErrorSwitchOff;
    event = kQuvNetCtlEventError;
  } else {
    int32_t error = c->error.load();
    // Only a wireless link loss or deauthentication reconnects from here; any other error ends the
    // connection.
    if (error == kQuvNetCtlErrorWlanLinkLost || error == kQuvNetCtlErrorWlanDeauth)
      return Reconnect(c);
    event = kQuvNetCtlEventError;
  }
  c->flags.fetch_and(~kFlagReconnecting);
  StopProtocols(c);
  LinkDown(c);
  SetIdle(c);
  c->interface = -1;
  return To(kQuvNetCtlStateDisconnected, event);
}

Next Handle(Context* c) {
  switch (c->state.load()) {
    case kQuvNetCtlStateConnecting: return Connecting(c);
    case kQuvNetCtlStateObtaining: return Obtaining(c);
    case kQuvNetCtlStateObtained: return Obtained(c);
    // Any state other than the three above is handled as Disconnected.
    default: return Disconnected(c);
  }
}

}  // namespace

void SetSwitchReader(SwitchReader reader) { g_switch_reader = reader; }

int ReadNetFlag(int* out) {
  SwitchReader reader = g_switch_reader.load();
  return reader ? reader(out) : _quv_net_get_net_flag(out);
}

int ReadSwitch(Context* c) {
  int on = 0;
  // A failed read counts as the switch off.
  if (ReadNetFlag(&on) != 0) on = 0;
  c->net_switch = on ? 1 : 0;
  return c->net_switch;
}

void ServeScan(Context* c) {
  c->scan_result = RunScan(c);
  int state = c->state.load();
  // The scan callback reports an unchanged state with the Scanned event.
  Deliver(c, state, state, kQuvNetCtlEventScanned);
}

uint64_t Wait(Context* c, uint64_t mask, bool single_round, bool scan_mode) {
  // A terminate already consumed earlier would not come again, so the flag answers at once.
  if ((mask & kEvTerminate) && (c->flags.load() & kFlagTerminating)) return kEvTerminate;
  for (;;) {
    uint64_t result = 0;
    // Each round is bounded, so the switch is read again even when no event comes.
    const uint32_t round = uint32_t(kWaitRoundUs);
    quvNcWaitEventFlag(c->event_flag, mask, &result, &round);
    Dispatch(c, kDispatch, -1, mask, &result, scan_mode);
    int before = c->net_switch.load();
    int now = ReadSwitch(c);
    bool switched_on = !before && now && (c->flags.load() & kFlagRetry);
    // Only an on-to-off edge makes kEvSwitchOff; an off-to-on edge counts only in retry mode.
    if (before && !now) result |= kEvSwitchOff;
    if (result & kEvTerminate) c->flags.fetch_or(kFlagTerminating);
    if (result & kEvScan) {
      // Scans are served here and their bit is removed, so callers never see kEvScan. A scan alone
      // keeps the wait going unless it is a single round or the switch just came on.
      result &= ~uint64_t(kEvScan);
      ServeScan(c);
      if (!result && !switched_on && !single_round) continue;
    }
    // A round with nothing, no switch-on and no single-round request loops again.
    if (result || switched_on || single_round) return result;
  }
}

void* ContextThread(void* argument) {
  auto* c = static_cast<Context*>(argument);
  // Read before the first Wait, so the first round does not mistake the starting value for the
  // switch coming on.
  ReadSwitch(c);
  int registered = 0;
  for (int ifnum : kWatched) {
    // Stops at the first failed registration; unless all three succeed, the state machine never
    // runs.
    if (quvNetEventCallbackCreate(ifnum, InterfaceEvent, c, 0) != 0) break;
    ++registered;
  }
  if (registered == int(std::size(kWatched))) {
    for (;;) {
      Next next = Handle(c);
      if (c->state.load() == kQuvNetCtlStateDisconnected &&
          (c->flags.load() & kFlagTerminating))
        break;
      uint64_t scan = 0;
      // A scan requested during a handler is served before the transition is delivered.
      if (quvNcPollEventFlag(c->event_flag, kEvScan, &scan) == 0 && scan) ServeScan(c);
      if (next.go) {
        int previous = c->state.load();
        // State and event are stored before Deliver, so a callback that reads the state sees the
        // new one.
        c->state = next.state;
        c->event = next.event;
        Deliver(c, previous, next.state, next.event);
      }
    }
  }
  // Only the registrations that succeeded are destroyed, in kWatched order.
  for (int i = 0; i < registered; ++i) quvNetEventCallbackDestroy(kWatched[i], 0);
  return nullptr;
}

}  // namespace netctl
