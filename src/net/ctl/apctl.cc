// Access-point control's interface: init and term, the requests, callbacks and queries. The work
// itself runs on the thread (apctl_thread.cc).
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "net/config/quv_netconfig.h"
#include "net/ctl/apctl_internal.h"
#include "net/libnet/quv_net.h"

namespace apctl {

// The single context and shared state, also used by the thread and the settings code through
// apctl_internal.h.
Context g_context;
Shared g_shared;

namespace {

// The porting layer's only failure answer for its locks, semaphores and event flags.
constexpr int32_t kPortFailure = -1;
// Given to the event flag at init; the thread itself gets no name here.
constexpr char kThreadName[] = "QuvNetApctl";

// Init and term come from the daemon's main thread; this keeps a test's stray second caller
// from interleaving with them.
std::mutex g_life_mutex;

// A thread or attribute call's platform error number as a result code (always negative).
int32_t ThreadError(int e) {
  // 0 stays 0. Any other platform error number becomes its negative result code through
  // QuvNetErrnoCode.
  return e == 0 ? 0 : QuvNetErrnoCode(e);
}

// A failed attribute init returns at once, since there is nothing to destroy. Later failures skip
// the remaining calls, but the attributes are destroyed either way. The thread receives g_context
// as its argument.
int32_t StartThread(int stack_size, int priority) {
  pthread_attr_t attr;
  if (int e = quvNacPthreadAttrInit(&attr)) return ThreadError(e);
  sched_param param{};
  param.sched_priority = priority;
  int e = quvNacPthreadAttrSetstacksize(&attr, size_t(stack_size));
  if (e == 0) e = quvNacPthreadAttrSetschedparam(&attr, &param);
  if (e == 0) e = quvNacPthreadCreate(&g_context.thread, &attr, Thread, &g_context);
  quvNacPthreadAttrDestroy(&attr);
  return ThreadError(e);
}

// The steps of init, undone from `done` down.
enum Step { kNone, kPort, kSema, kLock, kCallbackLock, kEventFlag, kThread };

// Undoes Init's steps in reverse. For the thread, retry mode is cleared first so it cannot start
// again, then stop and terminate are posted, then the thread is joined before the event flag it
// waits on is deleted. explicit_bzero keeps the settings' and key's wipe from being optimised
// away. The callback table is left as it is; Init clears it.
void Undo(Step done) {
  if (done >= kThread) {
    SetFlags(0, kRetryMode);
    quvNacSetEventFlag(g_context.event_flag, kStopRequest);
    quvNacSetEventFlag(g_context.event_flag, kTerminate);
    quvNacPthreadJoin(g_context.thread, nullptr);
  }
  if (done >= kEventFlag) quvNacDeleteEventFlag(g_context.event_flag);
  if (done >= kCallbackLock) quvNacPthreadMutexDestroy(&g_shared.callback_lock);
  if (done >= kLock) quvNacPthreadMutexDestroy(&g_shared.lock);
  if (done >= kSema) quvNacDeleteSema(&g_shared.sema);
  g_shared.dhcpd_started = false;
  if (done >= kPort) quvNacStop();
  explicit_bzero(&g_context.settings, sizeof g_context.settings);
  explicit_bzero(&g_context.key, sizeof g_context.key);
}

// Each failure undoes exactly the steps already done and returns kPortFailure; only a failed
// thread start returns its own code. The context is reset before the thread exists, with flags
// kIdle, so the first start request is accepted.
int32_t Init(int stack_size, int priority) {
  if (quvNacStart() != 0) return kPortFailure;
  g_shared.dhcpd_started = false;
  std::memset(g_shared.callbacks, 0, sizeof g_shared.callbacks);
  if (quvNacCreateSema(&g_shared.sema) != 0) {
    Undo(kPort);
    return kPortFailure;
  }
  if (quvNacPthreadMutexInit(&g_shared.lock, "QuvNetApctlInt") != 0) {
    Undo(kSema);
    return kPortFailure;
  }
  if (quvNacPthreadMutexInit(&g_shared.callback_lock, "QuvNetApctlCallback") != 0) {
    Undo(kLock);
    return kPortFailure;
  }
  Context& c = g_context;
  c.thread = pthread_t{};
  c.priority = priority;
  c.event_flag = 0;
  c.state = kQuvNetApctlStateStopped;
  c.event = 0;
  c.error = 0;
  c.flags = kIdle;
  c.start_type = 0;
  c.retry_count = 0;
  c.last_retry_us = 0;
  c.ap_switch = 0;
  std::memset(&c.settings, 0, sizeof c.settings);
  std::memset(&c.key, 0, sizeof c.key);
  std::memset(&c.description, 0, sizeof c.description);
  c.address = c.netmask = 0;
  if (quvNacCreateEventFlag(&c.event_flag, kThreadName) != 0) {
    Undo(kCallbackLock);
    return kPortFailure;
  }
  if (int32_t rc = StartThread(stack_size, priority)) {
    Undo(kEventFlag);
    return rc;
  }
  return 0;
}

// Calls of the interface in progress: term refuses new ones and lets those under way end before
// it destroys the locks. A callback that calls in while term joins the thread is refused.
std::atomic<int> g_calls{0};

// Counts a call in its constructor, before ok() reads initialized. Term clears initialized first
// and then waits for the count to reach zero, so any call that passed ok() finishes before the
// locks are destroyed.
class Call {
 public:
  Call() { g_calls.fetch_add(1); }
  ~Call() { g_calls.fetch_sub(1); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  bool ok() const { return g_shared.initialized.load(); }
};

// The start requests: taken only while idle and not in retry mode.
int32_t Start(int32_t type, const QuvNetApctlSettings* given) {
  {
    // Clearing kIdle under the lock claims the start. A second start gets Busy while this one
    // reads and checks the settings outside the lock.
    Locked lock(&g_shared.lock);
    int32_t flags = g_context.flags.load();
    if (!(flags & kIdle) || (flags & kRetryMode)) return kQuvNetApctlErrorBusy;
    g_context.flags.fetch_and(~kIdle);
  }
  QuvNetApctlSettings s;
  int32_t rc = 0;
  if (type == kStartGiven) {
    std::memcpy(&s, given, sizeof s);
  } else {
    rc = ReadSettings(&s);
  }
  if (rc == 0) rc = CheckSettings(&s);
  // A failed read or check gives the claim back by setting kIdle again, and wipes the local copy
  // of the key.
  if (rc != 0) {
    SetFlags(kIdle, 0);
    explicit_bzero(&s, sizeof s);
    return rc;
  }
  {
    // Settings are published under the lock because GetInfo reads them under it. Retry mode is set
    // only for the with-retry start, and only after the settings are in place. Only then is the
    // thread woken.
    Locked lock(&g_shared.lock);
    std::memcpy(&g_context.settings, &s, sizeof s);
    g_context.start_type = type;
    if (type == kStartWithRetry) g_context.flags.fetch_or(kRetryMode);
  }
  explicit_bzero(&s, sizeof s);
  quvNacSetEventFlag(g_context.event_flag, kStartRequest);
  return 0;
}

void Dotted(uint32_t address, char* out, size_t size) {
  // A failed conversion leaves an empty string rather than leftover bytes.
  if (!quvNetInetNtop(platform::net::kAfInet, &address, out, unsigned(size))) out[0] = '\0';
}

}  // namespace

// Set goes before clear, so a bit named in both ends up cleared.
void SetFlags(int32_t set, int32_t clear) {
  Locked lock(&g_shared.lock);
  g_context.flags.fetch_or(set);
  g_context.flags.fetch_and(~clear);
}

}  // namespace apctl

using namespace apctl;

extern "C" {

int quvNetApctlInitHul(int stack_size, int priority) {
  std::lock_guard<std::mutex> life(g_life_mutex);
  if (g_shared.initialized.load()) return kQuvNetApctlErrorAlreadyInitialized;
  int32_t rc = Init(stack_size, priority);
  // initialized is set only after Init succeeded, so calls are refused until the thread and locks
  // exist.
  if (rc == 0) g_shared.initialized = true;
  return rc;
}

int quvNetApctlTermHul() {
  std::lock_guard<std::mutex> life(g_life_mutex);
  if (!g_shared.initialized.load()) return 0;
  // Refused from here on; the thread stops the access point before it ends.
  g_shared.initialized = false;
  // Calls end within microseconds (none waits); no timed sleep, which a test's clock could hold.
  while (g_calls.load() != 0) std::this_thread::yield();
  // Wakes the thread with stop and terminate, joins it, then frees the locks, semaphore and event
  // flag and wipes the settings.
  Undo(kThread);
  return 0;
}

int quvNetApctlRegisterCallbackHul(QuvNetApctlCallback callback, void* argument, int* id) {
  Call call;
  if (!call.ok()) return kQuvNetApctlErrorNotInitialized;
  if (!callback || !id) return kQuvNetApctlErrorNullPointer;
  Locked lock(&g_shared.callback_lock);
  // Takes the lowest free slot, and the id is its index. With all 16 slots full the call is
  // refused; after slot 7 is unregistered, the next registration gets 7.
  for (int i = 0; i < kCallbackSlots; ++i) {
    Callback& slot = g_shared.callbacks[i];
    if (slot.function) continue;
    slot.function = callback;
    slot.argument = argument;
    *id = i;
    return 0;
  }
  return kQuvNetApctlErrorCallbackFull;
}

int quvNetApctlUnregisterCallbackHul(int id) {
  Call call;
  if (!call.ok()) return kQuvNetApctlErrorNotInitialized;
  // Clearing a slot that is already empty also returns 0.
  if (id < 0 || id >= kCallbackSlots) return kQuvNetApctlErrorCallbackId;
  Locked lock(&g_shared.callback_lock);
  g_shared.callbacks[id] = Callback{};
  return 0;
}

int quvNetApctlGetStateHul(int* state) {
  Call call;
  if (!call.ok()) return kQuvNetApctlErrorNotInitialized;
  if (!state) return kQuvNetApctlErrorNullPointer;
  *state = g_context.state.load();
  return 0;
}

int quvNetApctlGetInfoHul(QuvNetApctlInfo* info) {
  Call call;
  if (!call.ok()) return kQuvNetApctlErrorNotInitialized;
  if (!info) return kQuvNetApctlErrorNullPointer;
  // Answers only in retry mode, or while the state is not stopped and the request is not idle. A
  // retry-mode access point that is momentarily stopped still answers. Defaults are channel 1 and
  // DHCP 1; copying one byte less than the field after the memset keeps a NUL even when the
  // settings' name fills its field. BSSID and channel come in from LAN set-up on, and the address,
  // netmask and DHCP switch only once started.
  Locked lock(&g_shared.lock);
  int32_t state = g_context.state.load();
  int32_t flags = g_context.flags.load();
  bool active = state != kQuvNetApctlStateStopped && !(flags & kIdle);
  if (!(flags & kRetryMode) && !active) return kQuvNetApctlErrorNotAvailable;
  const Context& c = g_context;
  std::memset(info, 0, sizeof *info);
  info->channel = 1;
  info->dhcp_server = 1;
  std::memcpy(info->ssid, c.settings.ssid, sizeof info->ssid - 1);
  info->security = c.settings.security;
  if (state == kQuvNetApctlStateLanSetup || state == kQuvNetApctlStateStarted) {
    std::memcpy(info->bssid, c.description.bssid, sizeof info->bssid);
    info->channel = c.description.channel;
  }
  if (state == kQuvNetApctlStateStarted) {
    info->dhcp_server = uint8_t(c.settings.dhcp_server);
    Dotted(c.address, info->address, sizeof info->address);
    Dotted(c.netmask, info->netmask, sizeof info->netmask);
  }
  return 0;
}

int quvNetApctlStartHul() {
  Call call;
  if (!call.ok()) return kQuvNetApctlErrorNotInitialized;
  return Start(kStartRegistry, nullptr);
}

int quvNetApctlStartWithRetryHul() {
  Call call;
  if (!call.ok()) return kQuvNetApctlErrorNotInitialized;
  return Start(kStartWithRetry, nullptr);
}

int quvNetApctlStartConfHul(const QuvNetApctlSettings* settings) {
  Call call;
  if (!call.ok()) return kQuvNetApctlErrorNotInitialized;
  if (!settings) return kQuvNetApctlErrorNullPointer;
  return Start(kStartGiven, settings);
}

int quvNetApctlStopHul() {
  Call call;
  if (!call.ok()) return kQuvNetApctlErrorNotInitialized;
  // Retry mode is cleared before the stop is posted, so the thread does not start again by itself.
  // The call returns 0 even when nothing runs.
  SetFlags(0, kRetryMode);
  quvNacSetEventFlag(g_context.event_flag, kStopRequest);
  return 0;
}

int quvNetApctlRestartHul() {
  Call call;
  if (!call.ok()) return kQuvNetApctlErrorNotInitialized;
  // Only posts the request; the thread reports a restart even while stopped.
  quvNacSetEventFlag(g_context.event_flag, kRestartRequest);
  return 0;
}

int quvNetApctlCheckIpAddrConflictHul(const uint32_t* address, const uint32_t* netmask,
                                      bool* conflict) {
  Call call;
  if (!call.ok()) return kQuvNetApctlErrorNotInitialized;
  if (!address || !netmask || !conflict) return kQuvNetApctlErrorNullPointer;
  Locked lock(&g_shared.lock);
  const Context& c = g_context;
  *conflict = c.address != 0 && (c.address & c.netmask) == (*address & *netmask);
  if (*conflict) quvNetConfigDelIfaddr(kInterface);
  return 0;
}

}  // extern "C"
