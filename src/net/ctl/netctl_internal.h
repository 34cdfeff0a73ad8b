// What the files of connection control share: the two connection contexts, the process-wide
// state (locks, callback tables, interface users, address protocols), and the steps that the
// context threads run: the state machine and its waits (netctl_thread.cc), link and address
// set-up (netctl_link.cc), and wireless scans (netctl_scan.cc, scan_walk.cc).
//
// Locks: the callback lock comes before the connect lock, and nothing calls into the socket
// library while it holds the connect lock (the library's lock comes first). The connect lock
// guards the idle and
// retry bits of the flags, the interface user counts, the scan request, the scan areas' counts,
// and every field of a context that a query reads besides the atomics (settings, addresses,
// joined network, hardware address). The other fields are the context thread's own.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "net/ctl/port.h"
#include "net/ctl/quv_netctl.h"
#include "platform/netdrv.h"

namespace netctl {

// --- Bits, flags and codes -------------------------------------------------------------------

// The context's event flag, and the result bits of its waits.
enum : uint64_t {
  kEvConnect = 0x01,
  kEvDisconnect = 0x02,
  kEvScan = 0x04,
  kEvError = 0x08,  // an address protocol's failure, or a link event of the interface in use
  kEvObtained = 0x10,
  kEvTerminate = 0x20,
  kEvReserved40 = 0x40,
  kEvSwitchOff = 0x80,  // the network switch turned off (never set in the flag itself)
  kEvWlanUp = 0x100,
  kEvWlanDown = 0x200,
  kEvWlanFailure = 0x400,
  kEvEtherUp = 0x800,
  kEvEtherDown = 0x1000,
  kEvEtherFailure = 0x2000,
};

// The context's flags.
enum : int32_t {
  kFlagIdle = 0x01,
  kFlagTerminating = 0x02,
  kFlagLinkUp = 0x04,
  kFlagAddress = 0x08,
  kFlagReconnecting = 0x10,
  kFlagRetry = 0x20,
};

enum : int32_t { kConnect = 0, kConnectWithRetry = 1, kConnectGiven = 2 };
enum : int32_t { kInet = 0, kInet6 = 1 };

inline constexpr int kCallbackSlots = 16;
inline constexpr uint32_t kDataBlockSize = 1024;
inline constexpr int64_t kWaitRoundUs = 100000;
inline constexpr uint32_t kJoinAreaSize = 2240;

// --- Scans -------------------------------------------------------------------------------------

// The results of the last scan of one kind: the radio's answer (its count at offset 8, its
// descriptions from offset 12) and when it came. `busy` while the radio fills the buffer.
struct ScanArea {
  uint8_t* buffer;
  uint32_t size;
  uint32_t count;  // descriptions the radio reported (the walk bounds them by the buffer)
  bool busy;
  uint64_t time;
  uint64_t time2;
};
enum : int { kAreaFull = 0, kAreaOneName = 1, kAreaNameList = 2, kAreaCount = 3 };
inline constexpr uint32_t kFullAreaSize = 35008;
inline constexpr uint32_t kOneNameAreaSize = 4288;
inline constexpr uint32_t kNameListAreaSize = 35008;

// A scan as requested: the names (cut at 32 characters), the parameters, and a copy of the data
// block (never a pointer to the caller's).
struct ScanRequest {
  char names[kQuvNetCtlMaxScanSsids][33];
  int count;
  bool has_param;
  uint32_t flags;  // the parameters' flags; kQuvNetCtlScanData only with a copied block
  uint32_t timing[8];
  uint32_t data_length;
  uint8_t data[kDataBlockSize];
};

// --- Contexts ----------------------------------------------------------------------------------

struct Context {
  int32_t kind = kInet;
  pthread_t thread{};
  bool thread_started = false;
  int32_t priority = 0;
  int event_flag = 0;
  std::atomic<int32_t> interface{-1};
  std::atomic<int32_t> state{0};
  std::atomic<int32_t> event{0};
  std::atomic<int32_t> error{0};
  std::atomic<int32_t> scan_result{0};
  std::atomic<int32_t> saved_error{0};
  std::atomic<int32_t> flags{0};
  int32_t connect_type = kConnect;
  std::atomic<int32_t> net_switch{0};
  int32_t retry_count = 0;
  uint64_t last_retry = 0;
  bool scan_busy = false;  // under the connect lock
  bool holds_interface = false;
  ScanRequest scan_request{};
  ScanArea areas[kAreaCount]{};
  uint8_t data_blocks[2][kDataBlockSize]{};
  QuvNetCtlSettings settings{};
  int32_t detected_security = 0;
  QuvNetCtlKey key{};
  uint8_t hwaddr[6]{};
  QuvWlanBssDescription joined{};
  int32_t mtu = 0;
  uint32_t address = 0, netmask = 0, gateway = 0, dns1 = 0, dns2 = 0;
  char address_text[16]{};
};

Context& Inet();
Context& Inet6();

// --- Shared state ----------------------------------------------------------------------------

struct Callback {
  int id;
  QuvNetCtlHandler handler;
  void* argument;
};

// Users of the wired (1) and wireless (4) interface: how many, and the kind of the context that
// came first (-1 none). Changed under the connect lock; the owner is read without it by the
// interface-event handler, which runs under the socket library's lock.
struct InterfaceUse {
  int count = 0;
  std::atomic<int> owner{-1};
};

struct Shared {
  pthread_mutex_t connect_lock;
  pthread_mutex_t callback_lock;
  QuvNetPortSema sema;  // made and deleted with the locks; no other use
  Callback callbacks[2][kCallbackSlots];
  InterfaceUse use[2];
  std::atomic<bool> pppoe_started{false};
  std::atomic<bool> dhcp_started{false};
  std::atomic<bool> static_set{false};
  std::atomic<bool> error_printed{false};
};
Shared& S();

void Lock();
void Unlock();

// A call of the interface in progress: term refuses new calls and waits for these to end before
// it stops the threads and destroys the locks. ok() is false before init and after term.
class ApiCall {
 public:
  ApiCall();
  ~ApiCall();
  ApiCall(const ApiCall&) = delete;
  ApiCall& operator=(const ApiCall&) = delete;
  bool ok() const;
};

// --- The context thread (netctl_thread.cc) -----------------------------------------------------

void* ContextThread(void* argument);
// Waits for the bits of `mask` in rounds of 100 ms: each round waits on the event flag, then
// dispatches the pending interface events, then reads the network switch. Ends with the bits
// found, with kEvSwitchOff when the switch turned off, empty when it turned on in retry mode, or
// after one round when asked. A scan request is served on the spot.
uint64_t Wait(Context* c, uint64_t mask, bool single_round = false, bool scan_mode = false);
// Reads the network switch into the context (a failed read counts as off); the value.
int ReadSwitch(Context* c);
// Sets idle under the connect lock (clearing retry mode too when asked).
void SetIdle(Context* c, bool leave_retry = false);
// Calls the context's callbacks.
void Deliver(Context* c, int previous, int state, int event);
// Runs a requested scan and reports it with event 0.
void ServeScan(Context* c);

// The network switch's reader: the registry's three switches. Tests put their own in place
// (null restores the registry's).
using SwitchReader = int (*)(int* out);
void SetSwitchReader(SwitchReader reader);
int ReadNetFlag(int* out);

// --- Link and address set-up (netctl_link.cc) --------------------------------------------------

// A request to the interface-event handler (the wait record of the socket library's dispatch).
struct IfWait {
  int type;  // kDispatch or one of the drops
  bool scan_mode;
  int ifnum;  // the interface of a drop of up or down events
  Context* context;
  uint64_t mask;
  uint64_t* result;
};
enum : int { kDispatch = 0, kDropAll = 1, kDropUp = 2, kDropDown = 3 };

uint64_t InterfaceEvent(int ifnum, uint64_t events, void* argument, void* wait_record);
// Runs the handler over the thread's pending interface events without waiting.
void Dispatch(Context* c, int type, int ifnum = -1, uint64_t mask = 0, uint64_t* result = nullptr,
              bool scan_mode = false);

// Counts a user of interface 1 or 4; *first when it must be brought up.
int TakeInterface(Context* c, int ifnum, bool* first);
int ReleaseInterface(Context* c, int ifnum, bool* last);
// Brings the interface up (down) and waits for its completion; the failure's code.
int InterfaceUp(Context* c, int ifnum, bool scan_mode);
int InterfaceDown(Context* c, int ifnum, bool scan_mode);

int LinkUp(Context* c);
int LinkDown(Context* c);
int StartDhcp(Context* c);
int StartStatic(Context* c);
int StartPppoe(Context* c);
int StopProtocols(Context* c);
int CollectAddress(Context* c);

// --- Scans (netctl_scan.cc) ----------------------------------------------------------------------

int RunScan(Context* c);
int SelectAoss(Context* c);
void InitScanAreas(Context* c, int index);

}  // namespace netctl

// --- Scan results (scan_walk.cc): what the radio wrote, read within the buffer ------------------

// Walks the descriptions of an answered scan: at most `count`, each within `size` bytes from
// `first`. A description shorter than its fixed part, longer than what is left, or of length 0
// ends the walk.
class QuvNetScanWalk {
 public:
  QuvNetScanWalk(const uint8_t* first, size_t size, uint32_t count)
      : at_(first), left_(first ? size : 0), remaining_(count) {}
  // The next description (copied, so that the caller reads an aligned record) and where its
  // information elements start and how many lie within it; false at the end.
  bool Next(QuvWlanBssDescription* out, const uint8_t** elements, uint32_t* element_length);

 private:
  const uint8_t* at_;
  size_t left_;
  uint32_t remaining_;
};

// The security of a network as its description shows it (0 none, 1 WEP, 3 WPA TKIP, 4 WPA AES,
// 5 WPA2 TKIP, 6 WPA2 AES, 7 another protection).
int32_t _quv_net_detect_security(const QuvWlanBssDescription& d);
// A description as a caller sees it; the elements copied up to *length bytes when both are given
// and *length is not 0 (then *length is set to what was copied).
void _quv_net_scan_info(const QuvWlanBssDescription& d, const uint8_t* elements,
                        uint32_t element_length, uint64_t time, uint64_t time2,
                        QuvNetCtlScanInfo* info, uint8_t* out, uint32_t* length);
// The BSSIDs of the walk, at most `max`: how many.
int _quv_net_scan_bssids(const uint8_t* first, size_t size, uint32_t count, uint8_t (*out)[6],
                         int max);
// The network with this BSSID: 0 and its information, or kQuvNetCtlErrorNoBssid.
int _quv_net_scan_find(const uint8_t* first, size_t size, uint32_t count, const uint8_t* bssid,
                       uint64_t time, uint64_t time2, QuvNetCtlScanInfo* info, uint8_t* out,
                       uint32_t* length);
// The first description as information, or kQuvNetCtlErrorNoSsidResult.
int _quv_net_scan_first(const uint8_t* first, size_t size, uint32_t count, uint64_t time,
                        uint64_t time2, QuvNetCtlScanInfo* info, uint8_t* out, uint32_t* length);
// AOSS: the first description in scan order that offers AOSS and carries the name of a stored
// entry (entries 4, 3, 2, 1 in that order); its name, security and key go into the settings.
// kQuvNetCtlErrorNoAoss when none.
int _quv_net_aoss_select(const uint8_t* first, size_t size, uint32_t count,
                         QuvNetCtlSettings* settings);
