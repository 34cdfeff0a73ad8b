// Access-point control: the console's own wireless access point on "wlan1" (interface 5), with
// the private address 192.168.52.1/24 (192.168.53.1 when the wired or wireless connection already
// uses 192.168.52.0) and the DHCP server for its stations. One context, served by the thread
// "QuvNetApctl", which runs a four-state machine:
//
//   0 stopped  --start-->  1 starting the access point  -->  2 setting up the LAN  -->  3 started
//
// Every failure, stop and restart goes back to 0. In retry mode (a start with retry) the
// stopped state starts the access point again by itself as long as the access-point switch is
// on. Requests return at once; the outcome reaches the registered callbacks as events.
//
// Every call but init and term answers kQuvNetApctlErrorNotInitialized before init;
// required pointers that are null give kQuvNetApctlErrorNullPointer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/ctl/quv_netctl.h"

// --- Settings and information ------------------------------------------------------------------

// The settings of an access point, zero-filled when read from the registry. Security: 0 none,
// 1 WEP, 3 and 4 WPA, 5 and 6 WPA2 (the registry's settings always give 6). The key follows the
// rules of a wireless connection's key.
struct QuvNetApctlSettings {
  int32_t reserved;
  char ssid[33];         // up to 32 characters
  uint8_t start_option;  // handed to the driver's start as it is
  int32_t security;
  char key[65];
  int32_t dhcp_server;  // 1: serve addresses to the stations
};
static_assert(offsetof(QuvNetApctlSettings, ssid) == 4);
static_assert(offsetof(QuvNetApctlSettings, start_option) == 37);
static_assert(offsetof(QuvNetApctlSettings, security) == 40);
static_assert(offsetof(QuvNetApctlSettings, key) == 44);
static_assert(offsetof(QuvNetApctlSettings, dhcp_server) == 112);
static_assert(sizeof(QuvNetApctlSettings) == 116);

// What quvNetApctlGetInfoHul reports. The name and security always come from the settings in
// use; the BSSID and channel once the access point runs (state 2 and 3; the channel reads 1
// before); the DHCP server switch (1 before state 3) and the dotted address and netmask once
// the LAN is set up (state 3).
struct QuvNetApctlInfo {
  uint8_t bssid[6];
  char ssid[33];
  uint8_t channel;
  int32_t security;
  uint8_t dhcp_server;
  char address[16];
  char netmask[16];
  uint8_t reserved[3];
};
static_assert(offsetof(QuvNetApctlInfo, ssid) == 6);
static_assert(offsetof(QuvNetApctlInfo, channel) == 39);
static_assert(offsetof(QuvNetApctlInfo, security) == 40);
static_assert(offsetof(QuvNetApctlInfo, dhcp_server) == 44);
static_assert(offsetof(QuvNetApctlInfo, address) == 45);
static_assert(offsetof(QuvNetApctlInfo, netmask) == 61);
static_assert(sizeof(QuvNetApctlInfo) == 80);

// --- States, events, callbacks -----------------------------------------------------------------

enum : int {
  kQuvNetApctlStateStopped = 0,
  kQuvNetApctlStateStarting = 1,
  kQuvNetApctlStateLanSetup = 2,
  kQuvNetApctlStateStarted = 3,
};

enum : int {
  kQuvNetApctlEventStopped = 0,  // on request
  kQuvNetApctlEventStartRequest = 1,
  kQuvNetApctlEventApRunning = 2,
  kQuvNetApctlEventLanReady = 3,
  kQuvNetApctlEventError = 4,    // the error argument holds the code
  kQuvNetApctlEventRetry = 5,    // retry mode starts the access point again
  kQuvNetApctlEventRestart = 6,  // restart requested
};

// Called on the access-point thread, in the order of registration, under the callback lock (so
// a callback may register or unregister, but must not wait for another thread that does).
// `error` is the code for kQuvNetApctlEventError and 0 otherwise; `zero` is always 0.
using QuvNetApctlCallback = void (*)(int previous_state, int new_state, int event, int error,
                                     int zero, void* argument);

extern "C" {

// Starts the porting layer, the locks and the thread (its stack size and priority; the priority
// is also handed to the DHCP server). 0; kQuvNetApctlErrorAlreadyInitialized; or the failing
// step's code with everything undone.
int quvNetApctlInitHul(int stack_size, int priority);
// Stops the access point, ends and joins the thread, frees everything. Always 0.
int quvNetApctlTermHul();

// 0 and an id 0..15; kQuvNetApctlErrorCallbackFull when all 16 are taken.
int quvNetApctlRegisterCallbackHul(QuvNetApctlCallback callback, void* argument, int* id);
// 0; kQuvNetApctlErrorCallbackId for an id outside 0..15.
int quvNetApctlUnregisterCallbackHul(int id);

int quvNetApctlGetStateHul(int* state);
// 0 and the information; kQuvNetApctlErrorNotAvailable when the access point is idle (no start
// under way or running) and retry mode is off.
int quvNetApctlGetInfoHul(QuvNetApctlInfo* info);

// Start requests: with the registry's settings, the same in retry mode, or with the given ones.
// 0 when the request is taken; kQuvNetApctlErrorBusy while a start is under way or running or
// retry mode is on; the settings' check code (the key rules, kQuvNetApctlErrorEmptySsid) or the
// registry's code of a missing key.
int quvNetApctlStartHul();
int quvNetApctlStartWithRetryHul();
int quvNetApctlStartConfHul(const QuvNetApctlSettings* settings);
// Leaves retry mode and asks the thread to stop the access point. 0.
int quvNetApctlStopHul();
// Asks the thread to stop the access point; in retry mode it starts again. 0.
int quvNetApctlRestartHul();

// Whether the access point's network (its address under its netmask) is the given one (the
// given address under the given netmask); when it is, the access point gives its address up so
// that the other interface may keep it. *conflict is false while the access point has no
// address. 0.
int quvNetApctlCheckIpAddrConflictHul(const uint32_t* address, const uint32_t* netmask,
                                      bool* conflict);

}  // extern "C"
