#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/quv_kernel.h"
#include "core/quv_pthread.h"
#include "core/quv_regmgr.h"
#include "core/quv_user_service.h"
#include "net/discovery/quv_device_discovery.h"
#include "net/libnet/quv_net_if.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "qon/manager/quv_qon_manager_int.h"

namespace quv::discovery {

const uint32_t kNumericCredentialKeys[kNumericCredentialSlots] = {
    0x666D2FC4, 0x857FA3F0, 0x5C23EC53, 0x12E7261D, 0x5C226E2D, 0x6CC27FA1, 0xED1A22EE, 0xAF5BE124,
    0x6514256C, 0x2D27C67D, 0x3CAAF2A5, 0x61E251E3, 0xA2291F27, 0x66622FC4, 0x8572A3F0, 0x5C30EC53,
};
const uint32_t kDeviceAddressKeys[kDeviceAddressSlots] = {
    0x43EC2FC4, 0xA0FCA3F0, 0x79A2EC53, 0x3760261D, 0x79A36E2D, 0x49417FA1, 0xC89B22EE, 0x8AD4E124,
    0x4095256C, 0x08A4C67D, 0x192BF2A5, 0x446551E3, 0x87A81F27, 0x43E12FC4, 0xA0F3A3F0, 0x79AFEC53,
};

namespace {

constexpr char kSearchLine[] = "SRCH * HTTP/1.1";
constexpr char kWakeLine[] = "WAKEUP * HTTP/1.1";
constexpr char kAuthTypeField[] = "auth-type:";
constexpr char kCredentialField[] = "user-credential:";
constexpr char kResponseFormat[] =
    "HTTP/1.1 %s\nhost-id:%s\nhost-type:Drom\nhost-name:%s\nhost-request-port:%d\n"
    "device-discovery-protocol-version:%02d%02d0%02d0\n";
constexpr char kStatus[] = "620 Server Standby";
constexpr int kVersionMajor = 0, kVersionMinor = 1, kVersionPatch = 1;
constexpr size_t kHwAddrSize = 6;

// The library is already up: the thread may go on.
constexpr int32_t kQuvNetAlreadyInitialized = QuvNetErrnoCode(16);  // 0x80410110

QuvNetSockaddrIn AnyAddress(uint16_t port) {
  QuvNetSockaddrIn addr{};
  addr.length = sizeof addr;
  addr.family = platform::net::kAfInet;
  addr.port = quvNetHtons(port);
  addr.addr.s_addr = 0;
  return addr;
}

// A registered device slot of six equal bytes 0x00 or 0xFF is an unset slot, never a device.
bool IsUnsetHwAddr(const uint8_t* a) {
  bool zero = true, ones = true;
  for (size_t i = 0; i < kHwAddrSize; ++i) {
    zero = zero && a[i] == 0x00;
    ones = ones && a[i] == 0xFF;
  }
  return zero || ones;
}

// The credential: the characters after "user-credential:" up to the first line feed or the end,
// at most kCredentialMax of them (a carriage return stays part of it). Empty when missing.
void ExtractCredential(const char* text, char (&out)[kCredentialMax + 1]) {
  out[0] = '\0';
  const char* field = std::strstr(text, kCredentialField);
  if (field == nullptr) return;
  const char* value = field + sizeof kCredentialField - 1;
  size_t n = 0;
  while (n < kCredentialMax && value[n] != '\0' && value[n] != '\n') {
    out[n] = value[n];
    ++n;
  }
  out[n] = '\0';
}

}  // namespace

bool ParseNumericCredential(const char* credential, uint32_t* value) {
  const char* p = credential;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '+') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  uint64_t number = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    number = number * 10 + uint64_t(*p - '0');
    if (number > UINT32_MAX) return false;
  }
  *value = uint32_t(number);
  return true;
}

CompanionAppService::CompanionAppService() {
  m_port = kDiscoveryPort;
  if (quvNetInit() != 0) return;
  uint8_t mac[kHwAddrSize] = {};
  if (quvNetGetMacAddress(mac, 0) != 0) return;
  if (quvNetTerm() != 0) return;
  std::snprintf(m_hostId, sizeof m_hostId, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  if (quvRegMgrGetStr(kKeyHostName, m_hostName, sizeof m_hostName) != 0) {
    m_hostName[0] = '\0';
    return;
  }
  std::snprintf(m_responseText, sizeof m_responseText, kResponseFormat, kStatus, m_hostId,
                m_hostName, kRequestPort, kVersionMajor, kVersionMinor, kVersionPatch);
}

CompanionAppService::~CompanionAppService() {
  if (m_socket >= 0) quvNetSocketClose(m_socket);
}

int32_t CompanionAppService::OpenSocket() {
  if (m_socket >= 0) return 0;
  int s =
      quvNetSocket("DeviceDiscoveryService", platform::net::kAfInet, platform::net::kSockDgram, 0);
  if (s < 0) return s;
  QuvNetSockaddrIn addr = AnyAddress(uint16_t(m_port));
  int rc = quvNetBind(s, reinterpret_cast<const QuvNetSockaddr*>(&addr), sizeof addr);
  if (rc < 0) {
    // An unbound socket would receive nothing: close it and let the caller try again.
    quvNetSocketClose(s);
    return rc;
  }
  m_socket = s;
  return 0;
}

int32_t CompanionAppService::response() {
  char buffer[kMaxDatagram + 1] = {};
  QuvNetSockaddr from{};
  unsigned fromlength = sizeof from;
  int n = quvNetRecvfrom(m_socket, buffer, kMaxDatagram, 0, &from, &fromlength);
  if (n < 0) return n;
  return HandleDatagram(buffer, size_t(n), from);
}

int32_t CompanionAppService::HandleDatagram(const char* data, size_t length,
                                            const QuvNetSockaddr& from) {
  // One byte more than the largest datagram, so the text is always terminated.
  char text[kMaxDatagram + 1];
  if (length > kMaxDatagram) length = kMaxDatagram;
  std::memcpy(text, data, length);
  text[length] = '\0';

  if (std::strstr(text, kSearchLine) != nullptr) {
    // Without a hardware address or host name there is no answer to give.
    if (m_responseText[0] == '\0') return 0;
    QuvNetSockaddrIn to;
    std::memcpy(&to, &from, sizeof to);
    return sendResponse(to, m_responseText);
  }
  if (std::strstr(text, kWakeLine) != nullptr) {
    // Anybody may send wake requests at any rate: what they read from the registry writes no
    // line, and they are checked at a bounded rate.
    int32_t wake = 0;
    if (quvRegMgrGetIntQuiet(kKeyWakeSwitch, &wake) == 0 && wake != 0 && TakeWakeCheck() &&
        credentialCheck(text, from) == kCheckPassed) {
      return quvKernelShutdown(QUV_KERNEL_SHUTDOWN_BOOT_MAIN,
                               QUV_KERNEL_WAKEUP_CAUSE_COMPANION_APP);
    }
  }
  return 0;
}

bool CompanionAppService::TakeWakeCheck() {
  const int64_t now = platform::clock::MonotonicUs();
  if (m_wakeChecksSpentUs > now + (kWakeCheckBurst - 1) * kWakeCheckIntervalUs) return false;
  m_wakeChecksSpentUs = std::max(m_wakeChecksSpentUs, now) + kWakeCheckIntervalUs;
  ++m_wakeChecks;
  return true;
}

int CompanionAppService::getAuthType(const char* text) {
  const char* field = std::strstr(text, kAuthTypeField);
  if (field == nullptr) return kAuthTypeMissing;
  char c = field[sizeof kAuthTypeField - 1];
  switch (c) {
    case '\0':
    case '\n':
      return kAuthTypeMissing;
    case 'C':
      return kAuthTypeCompanion;
    case 'R':
      return kAuthTypeNumeric;
    default:
      return kAuthTypeUnknown;
  }
}

int32_t CompanionAppService::isRegisteredMAccountId(const char* credential, int* found) {
  QuvUserServiceRegisteredUserIdList list;
  int32_t rc = quvUserServiceGetRegisteredUserIdList(&list);
  if (rc != 0) return rc;
  for (int userId : list.userId) {
    if (userId == QUV_USER_SERVICE_INVALID_USER_ID) continue;
    QuvQonOnlineId onlineId{};
    if (quvQonManagerIntGetOnlineId(userId, &onlineId) != 0) continue;
    char mAccountId[QUV_QON_MACCOUNT_ID_SIZE] = {};
    if (quvQonManagerIntGetMAccountId(&onlineId, mAccountId) != 0) continue;
    mAccountId[QUV_QON_MACCOUNT_ID_SIZE - 1] = '\0';
    if (mAccountId[0] != '\0' && std::strcmp(credential, mAccountId) == 0) {
      *found = 1;
      return 0;
    }
  }
  *found = 0;
  return 0;
}

int32_t CompanionAppService::credentialCheck(const char* text, const QuvNetSockaddr& from) {
  int type = getAuthType(text);
  if (type != kAuthTypeCompanion && type != kAuthTypeNumeric) return kCheckRefused;

  char credential[kCredentialMax + 1];
  ExtractCredential(text, credential);

  if (type == kAuthTypeNumeric) {
    uint32_t number = 0;
    if (!ParseNumericCredential(credential, &number) || number == 0) return kCheckRefused;
    for (uint32_t key : kNumericCredentialKeys) {
      int32_t registered = 0;
      if (quvRegMgrGetIntQuiet(key, &registered) != 0 || registered == 0) continue;
      if (uint32_t(registered) == number) return kCheckPassed;
    }
    return kCheckRefused;
  }

  int found = 0;
  int32_t rc = isRegisteredMAccountId(credential, &found);
  if (rc != 0) return rc;
  if (found == 0) return kCheckRefused;

  // The sender's hardware address, the only thing a type "C" request needs it for. The lookup
  // may ping the sender and wait for it, and this thread answers searches too: it is made only
  // for a request that got this far, never for one that anybody can send. The address is known
  // only after a successful lookup; an unknown address matches no registered device.
  QuvNetSockaddrIn sender;
  std::memcpy(&sender, &from, sizeof sender);
  QuvNetArpInfo arp{};
  arp.address = sender.addr;
  if (sender.family != platform::net::kAfInet || quvNetGetArpInfo(&arp, 0) < 0)
    return kCheckRefused;
  for (uint32_t key : kDeviceAddressKeys) {
    uint8_t registered[kHwAddrSize];
    if (quvRegMgrGetBinQuiet(key, registered, sizeof registered) != 0) continue;
    if (IsUnsetHwAddr(registered)) continue;
    if (std::memcmp(registered, arp.hwaddr, kHwAddrSize) == 0) return kCheckPassed;
  }
  return kCheckRefused;
}

int32_t sendResponse(const QuvNetSockaddrIn& to, const char* text) {
  int s = quvNetSocket("sendResponse", platform::net::kAfInet, platform::net::kSockDgram, 0);
  if (s < 0) return s;
  QuvNetSockaddrIn addr{};
  addr.length = sizeof addr;
  addr.family = platform::net::kAfInet;
  addr.port = to.port;
  addr.addr = to.addr;
  quvNetSendto(s, text, unsigned(std::strlen(text)), 0,
               reinterpret_cast<const QuvNetSockaddr*>(&addr), sizeof addr);
  return quvNetSocketClose(s);
}

// --- The service thread --------------------------------------------------------------------------

namespace {

// What the thread shares with whoever may stop it (only tests do).
struct LoopControl {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  std::atomic<bool> stop{false};
  std::atomic<int> attempts{0};
  std::atomic<int> socket{-1};
  std::atomic<uint64_t> wake_checks{0};
};

// Waits on the daemon's clock until a retry pause after the attempt that began at `attempt_us`;
// false when asked to stop.
bool PauseBeforeRetry(LoopControl* control, int64_t attempt_us) {
  int64_t deadline = attempt_us + kSocketRetryPauseUs;
  pthread_mutex_lock(&control->mutex);
  // The stop flag is looked at inside the wait too, so a stop signalled between two slices of a
  // driven clock's wait is not missed.
  auto stopping = [](void* arg) { return static_cast<LoopControl*>(arg)->stop.load(); };
  while (!control->stop.load() && platform::clock::MonotonicUs() < deadline)
    platform::clock::CondWaitUntil(&control->cond, &control->mutex, deadline, stopping, control);
  pthread_mutex_unlock(&control->mutex);
  return !control->stop.load();
}

void RunService(LoopControl* control, CompanionAppService** owned) {
  int32_t rc = quvNetInit();
  if (rc != 0 && rc != kQuvNetAlreadyInitialized) return;
  auto* service = new (std::nothrow) CompanionAppService();
  if (service == nullptr) return;
  *owned = service;

  bool logged = false;
  while (!control->stop.load()) {
    const int64_t attempt_us = platform::clock::MonotonicUs();
    control->attempts.fetch_add(1);
    rc = service->OpenSocket();
    if (rc == 0) break;
    if (!logged) {
      platform::Printf(
          "[DeviceDiscovery] cannot listen on UDP port %d (0x%08x); retrying every "
          "second\n",
          int(kDiscoveryPort), unsigned(rc));
      logged = true;
    }
    if (!PauseBeforeRetry(control, attempt_us)) return;
  }
  control->socket.store(service->socket());
  while (!control->stop.load()) {
    service->response();
    control->wake_checks.store(service->wakeChecks());
  }
}

LoopControl g_daemonControl;
CompanionAppService* g_daemonService = nullptr;  // lives as long as the process

}  // namespace

void* deviceDiscoveryServiceThread(void*) {
  RunService(&g_daemonControl, &g_daemonService);
  return nullptr;
}

struct ServiceRunner::State {
  LoopControl control;
  CompanionAppService* service = nullptr;
  pthread_t thread{};
  bool started = false;
};

ServiceRunner::ServiceRunner() : state_(new State) {}

ServiceRunner::~ServiceRunner() {
  Stop();
  delete state_;
}

bool ServiceRunner::Start() {
  if (state_->started) return true;
  auto entry = [](void* arg) -> void* {
    auto* state = static_cast<State*>(arg);
    RunService(&state->control, &state->service);
    return nullptr;
  };
  if (quvPthreadCreate(&state_->thread, nullptr, entry, state_, "QuvDeviceDiscoveryTest") != 0)
    return false;
  state_->started = true;
  return true;
}

void ServiceRunner::Stop() {
  if (!state_->started) return;
  pthread_mutex_lock(&state_->control.mutex);
  state_->control.stop.store(true);
  pthread_cond_broadcast(&state_->control.cond);
  pthread_mutex_unlock(&state_->control.mutex);
  int s = state_->control.socket.load();
  if (s >= 0) quvNetSocketAbort(s, platform::net::kAbortRead | platform::net::kAbortWrite);
  quvPthreadJoin(state_->thread, nullptr);
  delete state_->service;
  state_->service = nullptr;
  state_->started = false;
}

int ServiceRunner::SocketAttempts() const {
  return state_->control.attempts.load();
}
bool ServiceRunner::Listening() const {
  return state_->control.socket.load() >= 0;
}
uint64_t ServiceRunner::WakeChecks() const {
  return state_->control.wake_checks.load();
}

}  // namespace quv::discovery

int32_t quvDeviceDiscoveryInitialize() {
  pthread_t thread;
  return quvPthreadCreate(&thread, nullptr, quv::discovery::deviceDiscoveryServiceThread, nullptr,
                          "QuvDeviceDiscoveryServiceThread");
}

int32_t quvDeviceDiscoveryTerminate() {
  return 0;
}
