/*
 * Routes the platform's driver ioctls and controls to the Ethernet, wireless, PPPoE and
 * interface-list modules. Device controls, PPPoE requests, requests on a PPPoE session's interface
 * and plug events are logged with the calling socket's name and their result. Other interface
 * requests and controls pass through unlogged. Tests read the bounded log, make a code fail for a
 * number of calls, or hold the next request of a code in its calling thread until released. All of
 * this lives in one process-wide Log under one mutex.
 */
#include "platform/netdrv.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/errno.h"
#include "platform/ether.h"
#include "platform/iflist.h"
#include "platform/net.h"
#include "platform/pppoe.h"
#include "platform/wlan.h"

namespace platform::netdrv {
namespace {

// A result returned in place of the driver's for the next `remaining` requests of `code`.
struct Injected {
  uint32_t code;
  int32_t result;
  int remaining;
};

// The log keeps the latest requests only, so that a daemon that retries for days does not grow.
constexpr size_t kLogLimit = 1024;

struct Log {
  std::mutex mutex;
  std::deque<Request> requests;
  std::vector<Injected> failures;
  // The held request: the code armed by HoldNext, and whether a request of it waits.
  std::condition_variable held_changed;
  // 0 means nothing is armed, so a request of code 0 can never be held.
  uint32_t hold_code = 0;
  bool holding = false;
};

Log& L() {
  // Allocated on first use and never freed.
  static Log* log = new Log();
  return *log;
}

// The injected result for this code (0 when none), consumed.
int32_t TakeFailure(uint32_t code) {
  Log& l = L();
  std::lock_guard<std::mutex> lock(l.mutex);
  for (auto it = l.failures.begin(); it != l.failures.end(); ++it) {
    if (it->code != code) continue;
    int32_t r = it->result;
    if (--it->remaining <= 0) l.failures.erase(it);
    return r;
  }
  return 0;
}

// Blocks a request of the armed code until the test releases it.
void HoldIfArmed(uint32_t code) {
  Log& l = L();
  std::unique_lock<std::mutex> lock(l.mutex);
  if (l.hold_code == 0 || l.hold_code != code) return;
  l.hold_code = 0;
  l.holding = true;
  l.held_changed.notify_all();
  l.held_changed.wait(lock, [&] { return !l.holding; });
}

// The name of the socket a request came on.
std::string SocketName(int s) {
  QuvNetSockInfo info;
  // Gives an empty name for a negative or unknown socket; strnlen bounds the copy because the name
  // field need not be terminated.
  if (s < 0 || net::NetGetSockInfo(s, &info, 1, 0) != 0) return "";
  return std::string(info.name, strnlen(info.name, sizeof info.name));
}

void Record(Request r) {
  Log& l = L();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.requests.push_back(std::move(r));
  // Dropping the oldest entry keeps only the latest kLogLimit requests.
  if (l.requests.size() > kLogLimit) l.requests.pop_front();
}

bool IsWireless(uint32_t code) {
  uint32_t object = ControlObject(code);
  return object == kObjectWlanDevice || object == kObjectWlanInfra || object == kObjectWlanAdhoc ||
         object == kObjectWlanAp || object == kObjectWlanDiag;
}

int DeviceControl(int s, uint32_t request, void* argument) {
  // The interface name is copied into a buffer one byte longer, so it stays terminated even when
  // the field is full.
  QuvNetDeviceControl dc;
  std::memcpy(&dc, argument, sizeof dc);
  char name[sizeof dc.ifname + 1] = {};
  std::memcpy(name, dc.ifname, sizeof dc.ifname);
  Request r;
  r.ifname = name;
  r.request = request;
  r.code = dc.code;
  r.size = dc.size;
  r.data_null = dc.data == nullptr;
  r.socket = SocketName(s);
  // Wireless requests with data at least a header long also log the header's input and output
  // lengths.
  if (dc.data && dc.size >= sizeof(QuvWlanHeader) && IsWireless(dc.code)) {
    QuvWlanHeader h;
    std::memcpy(&h, dc.data, sizeof h);
    r.input_length = h.input_length;
    r.output_length = h.output_length;
  }
  // Checks run in order: request direction against the code's kControlInOnly bit (kEINVAL), then
  // size with null data (kEFAULT), then hold, injected failure and dispatch by object. Every
  // outcome, including a rejection, is logged.
  int rc;
  bool in_only = (dc.code & kControlInOnly) != 0;
  if (in_only != (request == kIoctlDeviceControlIn)) {
    rc = -kEINVAL;  // the request number must say whether the driver writes back
  } else if (dc.size && !dc.data) {
    rc = -kEFAULT;
  } else {
    // The hold comes before TakeFailure, so a released request can still take an injected result.
    HoldIfArmed(dc.code);
    uint32_t object = ControlObject(dc.code);
    if (int32_t injected = TakeFailure(dc.code))
      rc = injected;
    else if (object == kObjectEther || object == kObjectEtherDiag)
      rc = ether::Control(name, dc.code, dc.data, dc.size);
    else if (IsWireless(dc.code))
      rc = wlan::Control(name, dc.code, dc.data, dc.size);
    else
      rc = -kEINVAL;
  }
  r.result = rc;
  Record(std::move(r));
  return rc;
}

bool IsPppoeRequest(uint32_t request) {
  switch (request) {
    case kIoctlIfCreate:
    case kIoctlIfDestroy:
    case kIoctlPppoeDiscovery:
    case kIoctlPppAuth:
    case kIoctlPppMaxAuthFailures:
    case kIoctlPppDnsRequest:
    case kIoctlPppGetPhase:
    case kIoctlPppGetDns:
    case kIoctlPppoeGetDiscoveryState:
    case kIoctlPppoeGetErrorTag:
    case kIoctlPppGetFailureReason:
      return true;
    default:
      return false;
  }
}

int PppoeRequest(int s, uint32_t request, void* argument) {
  char name[17] = {};
  // The first 16 bytes of the argument are the interface name; failures are injected by request
  // number here, not by device code.
  std::memcpy(name, argument, 16);
  Request r;
  r.ifname = name;
  r.request = request;
  r.socket = SocketName(s);
  int rc;
  if (int32_t injected = TakeFailure(request))
    rc = injected;
  else
    rc = pppoe::Request(request, argument);
  r.result = rc;
  Record(std::move(r));
  return rc;
}

}  // namespace

int Ioctl(int s, uint32_t request, void* argument) {
  // A null argument is refused before any routing or logging.
  if (!argument) return -kEFAULT;
  if (request == kIoctlDeviceControl || request == kIoctlDeviceControlIn)
    return DeviceControl(s, request, argument);
  if (IsPppoeRequest(request)) return PppoeRequest(s, request, argument);
  char name[17] = {};
  std::memcpy(name, argument, 16);
  // Requests on a PPPoE session's interface that pppoe::InterfaceRequest does not serve fall to
  // iflist, but their result is still logged.
  if (pppoe::IsSession(name)) {
    // The PPPoE interface's own interface requests are logged and can fail like its others.
    Request r;
    r.ifname = name;
    r.request = request;
    r.socket = SocketName(s);
    int result = 0;
    if (int32_t injected = TakeFailure(request))
      result = injected;
    else if (!pppoe::InterfaceRequest(s, request, argument, &result))
      result = iflist::InterfaceIoctl(s, request, argument);
    r.result = result;
    Record(std::move(r));
    return result;
  }
  return iflist::InterfaceIoctl(s, request, argument);
}

int Control(int index, int code, void* record, unsigned size) {
  // Only plug events are logged and can be failed; every other code goes straight to iflist.
  if (code != kControlEtherPlugEvent) return iflist::Control(index, code, record, size);
  Request r;
  r.request = uint32_t(code);
  r.size = size;
  r.data_null = record == nullptr;
  int rc;
  if (int32_t injected = TakeFailure(uint32_t(code)))
    rc = injected;
  else
    rc = ether::PlugEvent(index, record, size);
  r.result = rc;
  Record(std::move(r));
  return rc;
}

int OpenControlSocket(const char* name, int type) {
  // Only the datagram type is served. On a failed adoption the Unix socket is closed, so no
  // descriptor is left behind.
  if (type != net::kSockDgram) return -kEPROTONOSUPPORT;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -LastError();
  int rc = net::Adopt(fd, type, name);
  if (rc < 0) {
    close(fd);
    return rc;
  }
  return fd;
}

std::vector<Request> Requests() {
  Log& l = L();
  std::lock_guard<std::mutex> lock(l.mutex);
  // A copy taken under the lock, oldest first.
  return std::vector<Request>(l.requests.begin(), l.requests.end());
}

void ClearRequests() {
  Log& l = L();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.requests.clear();
}

void InjectFailure(uint32_t code, int32_t result, int count) {
  Log& l = L();
  std::lock_guard<std::mutex> lock(l.mutex);
  // Entries are appended, so several entries for one code are used in the order they were added.
  l.failures.push_back({code, result, count});
}

void HoldNext(uint32_t code) {
  Log& l = L();
  std::lock_guard<std::mutex> lock(l.mutex);
  // Replaces any code already armed; a request already held stays held.
  l.hold_code = code;
}

bool WaitHeld(int timeout_ms) {
  Log& l = L();
  std::unique_lock<std::mutex> lock(l.mutex);
  // True once a request is held; false if none is held within timeout_ms.
  return l.held_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return l.holding; });
}

void ReleaseHeld() {
  Log& l = L();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.hold_code = 0;
  l.holding = false;
  l.held_changed.notify_all();
}

void Reset() {
  Log& l = L();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.requests.clear();
  l.failures.clear();
  l.hold_code = 0;
  l.holding = false;
  // The notify frees any thread blocked in HoldIfArmed.
  l.held_changed.notify_all();
}

}  // namespace platform::netdrv
