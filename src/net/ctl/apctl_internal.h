// What the access-point control's interface (apctl.cc), its thread (apctl_thread.cc) and its
// settings (apctl_settings.cc) share: the one context, the shared state and the event-flag bits.
//
// Ownership: the thread does the context's work. The flags idle and retry mode change under the
// lock "QuvNetApctlInt"; terminating only on the thread. The settings, the access point's
// description and its address are written under the lock and read under it by the callers'
// queries (the thread reads its own writes without it). The state is read without a lock. The
// callback table changes and is walked under the callback lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "net/ctl/port.h"
#include "net/ctl/quv_netapctl.h"
#include "platform/netdrv.h"

namespace apctl {

// Event-flag bits: the requests, and what the waits add (the switch turned off, the interface's
// completions and the driver's event of interface 5).
enum : uint64_t {
  kStartRequest = 0x01,
  kStopRequest = 0x02,
  kApEvent = 0x04,
  kTerminate = 0x10,
  kSwitchOff = 0x20,
  kIfUp = 0x40,
  kIfDown = 0x80,
  kIfFailure = 0x100,
  kRestartRequest = 0x200,
};

// Context flags.
enum : int32_t {
  kIdle = 0x01,
  kTerminating = 0x02,
  kRetryMode = 0x04,
};

enum : int32_t {
  kStartRegistry = 0,
  kStartWithRetry = 1,
  kStartGiven = 2,
};

inline constexpr int kInterface = 5;  // "wlan1"
inline constexpr int kCallbackSlots = 16;

struct Context {
  pthread_t thread;
  int32_t priority;
  int event_flag;
  std::atomic<int32_t> state;
  int32_t event;
  int32_t error;
  std::atomic<int32_t> flags;
  int32_t start_type;
  int32_t retry_count;
  uint64_t last_retry_us;  // monotonic
  int32_t ap_switch;
  QuvNetApctlSettings settings;
  QuvNetCtlKey key;
  QuvWlanBssDescription description;  // the running access point, as its start answered
  uint32_t address;                   // network order; 0 while the access point has none
  uint32_t netmask;
};

struct Callback {
  QuvNetApctlCallback function;
  void* argument;
};

struct Shared {
  std::atomic<bool> initialized{false};
  pthread_mutex_t lock;           // "QuvNetApctlInt"
  pthread_mutex_t callback_lock;  // "QuvNetApctlCallback"
  QuvNetPortSema sema;            // made and deleted with the locks; nothing waits on it
  Callback callbacks[kCallbackSlots];
  bool dhcpd_started;  // the thread's
};

extern Context g_context;
extern Shared g_shared;

// Holds one of the two locks for a scope.
struct Locked {
  explicit Locked(pthread_mutex_t* m) : mutex(m) { quvNacPthreadMutexLock(mutex); }
  ~Locked() { quvNacPthreadMutexUnlock(mutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  pthread_mutex_t* mutex;
};

// The thread's body (apctl_thread.cc).
void* Thread(void* argument);

// Under the lock: changes of idle and retry mode.
void SetFlags(int32_t set, int32_t clear);

// --- Settings (apctl_settings.cc) ----------------------------------------------------------

// Zero-fills the record and reads the network name, the key and the start option from the
// registry; the security is 6 (WPA2 with AES) and the DHCP server on. 0 or the failing read's
// code.
int ReadSettings(QuvNetApctlSettings* out);
// 0, or the first problem: an empty name, the security (0, 1 or 3 to 6), the key.
int CheckSettings(const QuvNetApctlSettings* settings);
// The access-point switch: 1 when the registry's switches of the access point, of remote
// wake-up and of the network service are all non-zero. A switch that cannot be read is off.
int ReadSwitch();

// Tests replace how the switch is read, since the registry cannot change under a running
// thread; null goes back to the registry.
using SwitchReader = int (*)();
void SetSwitchReader(SwitchReader reader);

}  // namespace apctl
