// Connection control's interface: start and stop, requests, callbacks and the state query.
#include <string.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "net/config/quv_netconfig.h"
#include "net/ctl/netctl_internal.h"
#include "net/ctl/settings.h"
#include "net/libnet/quv_net.h"
#include "platform/log.h"

namespace netctl {
namespace {

// One context per address family; Inet() and Inet6() hand them to the other files, and S() hands
// out the process-wide record.
Context g_inet, g_inet6;
Shared g_shared;

constexpr char kInetName[] = "QuvNetCtlInet";
constexpr char kInet6Name[] = "QuvNetCtlInet6";
constexpr uint32_t kLoopbackAddress = 0x0100007F;  // 127.0.0.1, network order
constexpr uint32_t kLoopbackNetmask = 0x000000FF;  // 255.0.0.0

// What init made, so that a failure and term undo exactly that.
struct Made {
  // Each bit is set only after its step succeeded. Undo destroys the semaphore or a lock only when
  // it exists, and takes the loopback down and stops the layer only when the layer started.
  bool layer = false, sema = false, connect_lock = false, callback_lock = false;
};
Made g_made;

// Calls in progress (ApiCall). A callback that calls in while term joins its thread is refused,
// never waited for.
std::atomic<bool> g_initialised{false};
// ApiCall increments this before ok() reads g_initialised. Term clears g_initialised before it
// waits for this count to reach zero. A call therefore either sees false and leaves, or is counted
// and waited for.
std::atomic<int> g_calls{0};
std::mutex g_life;  // init and term, one at a time


// The adaptor's one client and its state.
struct Yol {
  std::recursive_mutex mutex;  // the client may unregister from inside its handler
  QuvNetCtlYolHandler handler = nullptr;
  void* argument = nullptr;
  int hul_id = -1;
  bool connected = false;
};
Yol g_yol;
// The only id the adaptor hands out; its unregister accepts no other.
constexpr int kYolClientId = 1;

// The process table of the original system (nothing here fills it) and the frozen process.
struct AppProcess {
  int pid;
  bool connected;
};
AppProcess g_app_processes[8];
int g_frozen_pid = -1;  // under the connect lock

// Empties the process table and drops the adaptor client. The client's slot in the callback table
// is not freed here; init clears that table separately.
void ForgetProcesses() {
  for (AppProcess& p : g_app_processes) p = {-1, false};
  g_frozen_pid = -1;
  std::lock_guard<std::recursive_mutex> lock(g_yol.mutex);
  g_yol.handler = nullptr;
  g_yol.argument = nullptr;
  g_yol.hul_id = -1;
  g_yol.connected = false;
}

// The context's record back to its state at start (the scan areas keep their buffers).
void Clear(Context* c, int kind, int priority) {
  c->kind = kind;
  c->thread = pthread_t{};
  c->thread_started = false;
  c->priority = priority;
  c->event_flag = 0;
  c->interface = -1;
  c->state = 0;
  c->event = 0;
  c->error = 0;
  c->scan_result = 0;
  c->saved_error = 0;
  c->flags = kFlagIdle;
  c->connect_type = kConnect;
  c->net_switch = 0;
  c->retry_count = 0;
  c->last_retry = 0;
  c->scan_busy = false;
  c->holds_interface = false;
  std::memset(&c->scan_request, 0, sizeof c->scan_request);
  for (int i = 0; i < kAreaCount; ++i) InitScanAreas(c, i);
  std::memset(c->data_blocks, 0, sizeof c->data_blocks);
  explicit_bzero(&c->settings, sizeof c->settings);
  c->detected_security = 0;
  explicit_bzero(&c->key, sizeof c->key);
  std::memset(c->hwaddr, 0, sizeof c->hwaddr);
  std::memset(&c->joined, 0, sizeof c->joined);
  c->mtu = 0;
  c->address = c->netmask = c->gateway = c->dns1 = c->dns2 = 0;
  std::memset(c->address_text, 0, sizeof c->address_text);
}

// Clear runs first, so a failed start leaves event_flag at 0 or at a created flag that StopContext
// deletes. A failed event flag gives kQuvNetCtlErrorNotInitialized. A failed attribute step or
// thread creation returns that call's own code.
int StartContext(Context* c, int kind, const char* name, int stack_size, int priority) {
  Clear(c, kind, priority);
  if (quvNcCreateEventFlag(&c->event_flag, name) != 0) return kQuvNetCtlErrorNotInitialized;
  pthread_attr_t attr;
  int rc = quvNcPthreadAttrInit(&attr);
  if (rc != 0) return rc;
  sched_param param{};
  param.sched_priority = priority;
  rc = quvNcPthreadAttrSetstacksize(&attr, size_t(stack_size));
  if (rc == 0) rc = quvNcPthreadAttrSetschedparam(&attr, &param);
  if (rc == 0) rc = quvNcPthreadCreate(&c->thread, &attr, ContextThread, c);
  quvNcPthreadAttrDestroy(&attr);
  if (rc != 0) return rc;
  // Set only after creation succeeded, so StopContext never joins a thread that was not created.
  c->thread_started = true;
  return 0;
}

// Sets the terminate bit, then joins the thread. A second call finds thread_started false and
// event_flag 0 and does nothing.
void StopContext(Context* c) {
  if (c->thread_started) {
    quvNcSetEventFlag(c->event_flag, kEvTerminate);
    quvNcPthreadJoin(c->thread, nullptr);
    c->thread_started = false;
  }
  // Clear sets 0, so a flag that was never created is not deleted.
  if (c->event_flag > 0) quvNcDeleteEventFlag(c->event_flag);
  c->event_flag = 0;
}

void ClearProtocolFlags() {
  S().pppoe_started = false;
  S().dhcp_started = false;
  S().static_set = false;
}

// Term's steps, for what was made.
void Undo() {
  Context& inet = Inet();
  if (inet.thread_started) {
    // The IPv4 thread gets retry mode cleared and a disconnect request before StopContext adds the
    // terminate bit. The IPv6 context gets only the terminate bit.
    inet.flags.fetch_and(~kFlagRetry);
    quvNcSetEventFlag(inet.event_flag, kEvDisconnect);
  }
  StopContext(&inet);
  StopContext(&Inet6());
  if (g_made.callback_lock) quvNcPthreadMutexDestroy(&S().callback_lock);
  if (g_made.connect_lock) quvNcPthreadMutexDestroy(&S().connect_lock);
  if (g_made.sema) quvNcDeleteSema(&S().sema);
  ClearProtocolFlags();
  if (g_made.layer) {
    quvNetConfigDownInterface(kQuvNetIfLoopback);
    quvNcStop();
  }
  // Reset so that a later init starts with nothing made.
  g_made = Made{};
  // The settings and key are wiped after the thread has been joined, when nothing reads them any
  // more.
  explicit_bzero(&inet.settings, sizeof inet.settings);
  explicit_bzero(&inet.key, sizeof inet.key);
}

// Claims the context by clearing idle under the connect lock, so a second request, or one made in
// retry mode, gets kQuvNetCtlErrorBusy. The settings are then read or copied and checked without
// the lock. On failure the context goes back to idle and the check's code is returned.
int32_t Request(int type, const QuvNetCtlSettings* given) {
  Context& c = Inet();
  int rc = quvNcPthreadMutexLock(&S().connect_lock);
  if (rc != 0) return rc;
  int32_t flags = c.flags.load();
  if (!(flags & kFlagIdle) || (flags & kFlagRetry)) {
    Unlock();
    return kQuvNetCtlErrorBusy;
  }
  c.flags.fetch_and(~kFlagIdle);
  Unlock();

  QuvNetCtlSettings s;
  std::memset(&s, 0, sizeof s);
  if (type == kConnectGiven) {
    // The caller's record is copied before the check, so the check and the connection use the same
    // snapshot.
    std::memcpy(&s, given, sizeof s);
    rc = _quv_net_check_settings(&s);
  } else {
    rc = _quv_net_read_settings(&s);
    if (rc == 0) rc = _quv_net_check_settings(&s);
  }
  if (rc != 0) {
    explicit_bzero(&s, sizeof s);
    SetIdle(&c);
    return rc;
  }
  // The context's settings are replaced under the connect lock because queries read them under it.
  Lock();
  std::memcpy(&c.settings, &s, sizeof s);
  if (type == kConnectGiven) {
    // The settings keep pointers only to copies: a block too long to copy is dropped, never left
    // pointing into the caller's memory.
    const void** blocks[2] = {&c.settings.data_block1, &c.settings.data_block2};
    uint32_t* lengths[2] = {&c.settings.data_block1_length, &c.settings.data_block2_length};
    for (int i = 0; i < 2; ++i) {
      // Example: a 1500-byte block is over kDataBlockSize (1024) and is dropped with its length
      // set to 0, while a 200-byte block is copied into the context's own buffer.
      if (*blocks[i] && *lengths[i] <= kDataBlockSize) {
        std::memcpy(c.data_blocks[i], *blocks[i], *lengths[i]);
        *blocks[i] = c.data_blocks[i];
      } else {
        *blocks[i] = nullptr;
        *lengths[i] = 0;
      }
    }
  } else {
    // Settings read from storage carry no data blocks.
    c.settings.data_block1 = c.settings.data_block2 = nullptr;
    c.settings.data_block1_length = c.settings.data_block2_length = 0;
  }
  c.connect_type = type;
  // Retry mode is set under the same lock as the type, before the thread is woken.
  if (type == kConnectWithRetry) c.flags.fetch_or(kFlagRetry);
  Unlock();
  // The local copy is wiped as the context's copy is.
  explicit_bzero(&s, sizeof s);
  // The connect bit wakes the context thread, which does the work; this call does not wait for the
  // outcome.
  quvNcSetEventFlag(c.event_flag, kEvConnect);
  return 0;
}

// The adaptor's handler: connection control's events in the client's terms.
void _libnetctlCallback(int previous, int state, int event, int error, int, void*) {
  std::lock_guard<std::recursive_mutex> lock(g_yol.mutex);
  if (!g_yol.handler) return;
  // Kind 1 reports a disconnection that follows an obtained state, kind 2 the entry into the
  // obtaining state, and kind 3 an obtained address. Other changes send nothing.
  QuvNetCtlYolEvent e{};
  bool send = false;
  if (state == kQuvNetCtlStateObtained) {
    g_yol.connected = true;
  } else if (state == kQuvNetCtlStateDisconnected && g_yol.connected) {
    g_yol.connected = false;
    e.kind = 1;
    // Deliver passes error 0 with a plain disconnection event, so that case is reported as
    // kQuvNetCtlErrorDisconnected.
    e.error = event == kQuvNetCtlEventDisconnected ? kQuvNetCtlErrorDisconnected : error;
    send = true;
  } else if (state == kQuvNetCtlStateObtaining && previous != kQuvNetCtlStateObtaining) {
    e.kind = 2;
    send = true;
  }
  // In the obtained state the first branch only marks the client connected; this branch sends the
  // address. The query takes the connect lock after Deliver's callback lock, the required order.
  // If the query fails, the address stays empty.
  if (state == kQuvNetCtlStateObtained && event == kQuvNetCtlEventObtained) {
    QuvNetCtlInfo info;
    if (quvNetCtlGetInfoHul(kQuvNetCtlInfoIpAddress, &info) == 0)
      std::memcpy(e.address, info.address, sizeof e.address);
    // Terminates the text even when the query filled every byte.
    e.address[sizeof e.address - 1] = '\0';
    e.kind = 3;
    send = true;
  }
  if (send) g_yol.handler(&e, g_yol.argument);
}

}  // namespace

ApiCall::ApiCall() { g_calls.fetch_add(1); }
ApiCall::~ApiCall() { g_calls.fetch_sub(1); }
// True from a successful init until term begins.
bool ApiCall::ok() const { return g_initialised.load(); }

Context& Inet() { return g_inet; }
Context& Inet6() { return g_inet6; }
Shared& S() { return g_shared; }

void Lock() { quvNcPthreadMutexLock(&S().connect_lock); }
void Unlock() { quvNcPthreadMutexUnlock(&S().connect_lock); }

// Makes the context claimable by Request again. With leave_retry, retry mode is cleared under the
// same lock.
void SetIdle(Context* c, bool leave_retry) {
  Lock();
  c->flags.fetch_or(kFlagIdle);
  if (leave_retry) c->flags.fetch_and(~kFlagRetry);
  Unlock();
}

// Passes the scan result with a scanned event, the context's error with an error event, and 0
// otherwise. The whole delivery, including the handler calls, runs under the callback lock, so
// register and unregister on other threads wait for it.
void Deliver(Context* c, int previous, int state, int event) {
  int32_t error = event == kQuvNetCtlEventScanned ? c->scan_result.load()
                  : event == kQuvNetCtlEventError ? c->error.load()
                                                  : 0;
  quvNcPthreadMutexLock(&S().callback_lock);
  // The exchange lets only one error event print the message.
  if (event == kQuvNetCtlEventError && !S().error_printed.exchange(true))
    platform::Printf("\n*** network error happened: 0x%x ***\n", unsigned(error));
  if (state == kQuvNetCtlStateObtained && event == kQuvNetCtlEventObtained) {
    char text[sizeof c->address_text];
    // The address text is read under the connect lock, taken after the callback lock as the lock
    // order requires, then terminated in the local copy.
    Lock();
    std::memcpy(text, c->address_text, sizeof text);
    Unlock();
    text[sizeof text - 1] = '\0';
    if (text[0]) platform::Printf("\n*** network ready. myaddr: %s ***\n", text);
  }
  // Every slot of the context's table is visited, and empty slots have a null handler. The fifth
  // argument is always 0.
  for (const Callback& cb : S().callbacks[c->kind])
    if (cb.handler) cb.handler(previous, state, event, error, 0, cb.argument);
  quvNcPthreadMutexUnlock(&S().callback_lock);
}

}  // namespace netctl

using namespace netctl;

extern "C" {

// Each step runs only if the previous one succeeded, and it marks g_made when done. At the first
// failure, Undo takes back exactly those steps and the failure's code is returned. The initialised
// flag is set last, so no interface call runs against a half-built state.
int32_t quvNetCtlInitHul(int inetStackSize, int inetPriority, int inet6StackSize,
                         int inet6Priority) {
  std::lock_guard<std::mutex> life(g_life);
  // A second init without a term in between is refused.
  if (g_initialised.load()) return kQuvNetCtlErrorInitialized;
  int32_t rc = quvNcStart() == 0 ? 0 : kQuvNetCtlErrorNotInitialized;
  if (rc == 0) {
    g_made.layer = true;
    ClearProtocolFlags();
    // Both callback tables and the interface user counts start empty.
    std::memset(S().callbacks, 0, sizeof S().callbacks);
    for (InterfaceUse& u : S().use) {
      u.count = 0;
      u.owner = -1;
    }
    ForgetProcesses();
    // A loopback that is already set up keeps working if this fails.
    uint32_t address = kLoopbackAddress, netmask = kLoopbackNetmask;
    quvNetConfigUpInterface(kQuvNetIfLoopback);
    quvNetConfigSetIfaddr(kQuvNetIfLoopback, &address, nullptr, &netmask);
    rc = quvNcCreateSema(&S().sema) == 0 ? 0 : kQuvNetCtlErrorNotInitialized;
  }
  if (rc == 0) {
    g_made.sema = true;
    rc = quvNcPthreadMutexInit(&S().connect_lock, "QuvNetCtlInt") == 0
             ? 0
             : kQuvNetCtlErrorNotInitialized;
  }
  if (rc == 0) {
    g_made.connect_lock = true;
    rc = quvNcPthreadMutexInit(&S().callback_lock, "QuvNetCtlCallback") == 0
             ? 0
             : kQuvNetCtlErrorNotInitialized;
  }
  if (rc == 0) {
    g_made.callback_lock = true;
    rc = StartContext(&Inet(), kInet, kInetName, inetStackSize, inetPriority);
  }
  if (rc == 0) rc = StartContext(&Inet6(), kInet6, kInet6Name, inet6StackSize, inet6Priority);
  if (rc != 0) {
    Undo();
    return rc;
  }
  g_initialised = true;
  return 0;
}

int32_t quvNetCtlTermHul() {
  std::lock_guard<std::mutex> life(g_life);
  // A term without init, or a second term, returns 0 at once.
  if (!g_initialised.exchange(false)) return 0;
  // Calls end within microseconds (none waits); no timed sleep, which a test's clock could hold.
  while (g_calls.load() != 0) std::this_thread::yield();
  Undo();
  return 0;
}

// Takes the first free slot of the IPv4 table and uses its index as the id. When all 16 are taken
// it returns kQuvNetCtlErrorCallbackFull.
int32_t quvNetCtlRegisterCallbackHul(QuvNetCtlHandler handler, void* argument, int* id) {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  if (!handler || !id) return kQuvNetCtlErrorNullPointer;
  int32_t rc = kQuvNetCtlErrorCallbackFull;
  quvNcPthreadMutexLock(&S().callback_lock);
  for (int i = 0; i < kCallbackSlots; ++i) {
    Callback& cb = S().callbacks[kInet][i];
    if (cb.handler) continue;
    cb = {i, handler, argument};
    *id = i;
    rc = 0;
    break;
  }
  quvNcPthreadMutexUnlock(&S().callback_lock);
  return rc;
}

int32_t quvNetCtlUnregisterCallbackHul(int id) {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  // Ids 0 to 15 are accepted, and clearing an empty slot also succeeds.
  if (id < 0 || id >= kCallbackSlots) return kQuvNetCtlErrorCallbackId;
  quvNcPthreadMutexLock(&S().callback_lock);
  S().callbacks[kInet][id] = {0, nullptr, nullptr};
  quvNcPthreadMutexUnlock(&S().callback_lock);
  return 0;
}

// Weak, so that the tests of services that wait for the network can put a scripted answer in its
// place in a binary that links connection control too (tests/support/netctl_state).
__attribute__((weak)) int32_t quvNetCtlGetStateHul(int* state) {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  if (!state) return kQuvNetCtlErrorNullPointer;
  *state = Inet().state.load();
  return 0;
}

int32_t quvNetCtlGetState(int* state) {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  if (!state) return kQuvNetCtlErrorNullPointer;
  int s = Inet().state.load();
  *state = s >= kQuvNetCtlStateConnecting && s <= kQuvNetCtlStateObtained ? s : 0;
  return 0;
}

int32_t quvNetCtlGetNetFlagIntHul(int* flag) {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  if (!flag) return kQuvNetCtlErrorNullPointer;
  return ReadNetFlag(flag);
}

int32_t quvNetCtlConnectHul() {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  return Request(kConnect, nullptr);
}

int32_t quvNetCtlConnectWithRetryHul() {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  return Request(kConnectWithRetry, nullptr);
}

int32_t quvNetCtlConnectConfHul(const QuvNetCtlSettings* settings) {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  if (!settings) return kQuvNetCtlErrorNullPointer;
  return Request(kConnectGiven, settings);
}

int32_t quvNetCtlDisconnectHul() {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  Context& c = Inet();
  Lock();
  // Retry mode is cleared under the connect lock before the disconnect bit is set; the call does
  // not wait for the disconnection.
  c.flags.fetch_and(~kFlagRetry);
  Unlock();
  quvNcSetEventFlag(c.event_flag, kEvDisconnect);
  return 0;
}

// --- Process bookkeeping -------------------------------------------------------------------------

int32_t quvNetCtlFreezeLibnetctlHul(int pid) {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  // The disconnect is requested before the lock is taken, and the pid is recorded without waiting
  // for the disconnection.
  quvNcSetEventFlag(Inet().event_flag, kEvDisconnect);
  int rc = quvNcPthreadMutexLock(&S().connect_lock);
  if (rc != 0) return rc;
  g_frozen_pid = pid;
  Unlock();
  return 0;
}

int32_t quvNetCtlUnfreezeLibnetctlHul() {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  // All interfaces are cleaned up outside the connect lock, before the frozen pid is cleared.
  quvNetConfigCleanUpAllInterfaces();
  int rc = quvNcPthreadMutexLock(&S().connect_lock);
  if (rc != 0) return rc;
  g_frozen_pid = -1;
  Unlock();
  return 0;
}

int32_t quvNetCtlNotifyProcessExitHul(int pid) {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  // Free process slots and the unfrozen state both hold -1, so a pid of -1 would match them; it is
  // ignored.
  if (pid == -1) return 0;
  int rc = quvNcPthreadMutexLock(&S().connect_lock);
  if (rc != 0) return rc;
  for (AppProcess& p : g_app_processes) {
    if (p.pid != pid) continue;
    // Only a process recorded as connected causes a disconnect request.
    if (p.connected) quvNcSetEventFlag(Inet().event_flag, kEvDisconnect);
    p = {-1, false};
  }
  bool frozen = g_frozen_pid == pid;
  Unlock();
  // Runs after the connect lock is released, since the unfreeze takes that lock itself.
  if (frozen) quvNetCtlUnfreezeLibnetctlHul();
  return 0;
}

// --- The adaptor for this processor --------------------------------------------------------------

int32_t quvNetCtlRegisterCallbackYol(QuvNetCtlYolHandler handler, void* argument, int* id) {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  if (!handler || !id) return kQuvNetCtlErrorNullPointer;
  {
    std::lock_guard<std::recursive_mutex> lock(g_yol.mutex);
    if (g_yol.handler) return kQuvNetCtlErrorYolRegistered;
  }
  // The adaptor's mutex was released before this call. Deliver calls _libnetctlCallback, which
  // takes that mutex, while it holds the callback lock. Holding the mutex here while registering
  // would take the two locks in the opposite order.
  int hul_id = -1;
  int32_t rc = quvNetCtlRegisterCallbackHul(_libnetctlCallback, nullptr, &hul_id);
  if (rc != 0) return rc;
  std::lock_guard<std::recursive_mutex> lock(g_yol.mutex);
  if (g_yol.handler) {  // another client came first meanwhile
    // The slot just taken is given back, so the losing client leaves nothing registered.
    quvNetCtlUnregisterCallbackHul(hul_id);
    return kQuvNetCtlErrorYolRegistered;
  }
  g_yol.handler = handler;
  g_yol.argument = argument;
  g_yol.hul_id = hul_id;
  // The client starts unconnected, so a disconnection is reported only after an obtained state.
  g_yol.connected = false;
  *id = kYolClientId;
  return 0;
}

// The client is dropped under the adaptor's mutex, and its connection-control slot is freed
// outside it, for the same lock order as registration.
int32_t quvNetCtlUnregisterCallbackYol(int id) {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  int hul_id;
  {
    std::lock_guard<std::recursive_mutex> lock(g_yol.mutex);
    if (id != kYolClientId || !g_yol.handler) return kQuvNetCtlErrorYolUnknownId;
    g_yol.handler = nullptr;
    g_yol.argument = nullptr;
    hul_id = g_yol.hul_id;
    g_yol.hul_id = -1;
  }
  return quvNetCtlUnregisterCallbackHul(hul_id);
}

}  // extern "C"
