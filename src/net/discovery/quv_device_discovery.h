// The discovery and wake service for companion devices: the daemon's "DeviceDiscovery" module.
//
// One thread listens on UDP port 987 for the life of the process. A datagram that holds
// "SRCH * HTTP/1.1" is answered (from a fresh socket, so from an ephemeral port) with a fixed text
// that names the console; one that holds "WAKEUP * HTTP/1.1" instead is checked against the wake
// switch, the registered credentials and companion-device addresses, at a bounded rate, and on a
// match the main system is booted at once with the companion application as the wake-up cause. A
// wake request is never answered and writes no log line.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "net/libnet/quv_net.h"

// The module's init and term. The term leaves the thread running: the service lives until the
// process ends.
int32_t quvDeviceDiscoveryInitialize();
int32_t quvDeviceDiscoveryTerminate();

namespace quv::discovery {

inline constexpr uint16_t kDiscoveryPort = 987;
inline constexpr int kRequestPort = 997;  // announced in the search answer
inline constexpr size_t kResponseTextSize = 4096;
inline constexpr size_t kMaxDatagram = 4096;
inline constexpr size_t kHostIdSize = 13;
inline constexpr size_t kHostNameSize = 65;
inline constexpr size_t kCredentialMax = 64;
inline constexpr int kNumericCredentialSlots = 16;
inline constexpr int kDeviceAddressSlots = 16;
inline constexpr int64_t kSocketRetryPauseUs = 1'000'000;
// Wake requests cost time, so that no sweep finds a registered credential: after a burst of
// kWakeCheckBurst (a second's worth), wake requests (from any sender, as a sender's address is
// easily forged) are checked one per kWakeCheckIntervalUs of the daemon's clock, 10 a second in
// all; the others are dropped unanswered, as wrong ones are. A sweep of 40,000 numbers takes more
// than an hour, and a right credential sent once the sweep stops is checked within the interval.
inline constexpr int kWakeCheckBurst = 10;
inline constexpr int64_t kWakeCheckIntervalUs = 100'000;

// Results of the wake check and the authentication type.
inline constexpr int32_t kCheckPassed = 0;
inline constexpr int32_t kCheckRefused = -1;
enum AuthType : int {
  kAuthTypeCompanion = 1,  // "C": a signed-in user's master-account id from a registered device
  kAuthTypeNumeric = 2,    // "R": a registered number
  kAuthTypeUnknown = -1,
  kAuthTypeMissing = -2,
};

// Settings keys read by the service.
inline constexpr uint32_t kKeyHostName = 0x51E6241D;    // string, 65 bytes
inline constexpr uint32_t kKeyWakeSwitch = 0xECD1E024;  // int: non-zero lets wakes through
extern const uint32_t kNumericCredentialKeys[kNumericCredentialSlots];  // int
extern const uint32_t kDeviceAddressKeys[kDeviceAddressSlots];          // bin, 6 bytes

class DeviceDiscoveryService {
 public:
  virtual ~DeviceDiscoveryService() = default;
  // Receives one datagram and handles it.
  virtual int32_t response() = 0;
};

class CompanionAppService : public DeviceDiscoveryService {
 public:
  // Builds the host id, the host name and the search answer; any failure leaves the answer empty
  // (and an empty answer is never sent). The listening socket is opened by OpenSocket.
  CompanionAppService();
  ~CompanionAppService() override;
  CompanionAppService(const CompanionAppService&) = delete;
  CompanionAppService& operator=(const CompanionAppService&) = delete;

  // Creates the listening socket and binds it to port 987 on every address. 0, or the failing
  // call's code (the socket is then closed and m_socket negative).
  int32_t OpenSocket();
  // Receives one datagram on the listening socket and handles it: the receive error, the send
  // result, the boot call's result or 0.
  int32_t response() override;
  // Handles one received datagram (text of `length` bytes, `length` <= kMaxDatagram) from `from`.
  int32_t HandleDatagram(const char* data, size_t length, const QuvNetSockaddr& from);

  // The wake check on a datagram's text: kCheckPassed, kCheckRefused or the user service's error.
  int32_t credentialCheck(const char* text, const QuvNetSockaddr& from);
  static int getAuthType(const char* text);
  // found = 1 when `credential` is the master-account id of a registered local user who is signed
  // in. 0, or the user service's error (found then unchanged).
  int32_t isRegisteredMAccountId(const char* credential, int* found);

  // How many wake requests were checked (the others were dropped unchecked).
  uint64_t wakeChecks() const { return m_wakeChecks; }
  int32_t socket() const { return m_socket; }
  const char* responseText() const { return m_responseText; }
  const char* hostId() const { return m_hostId; }
  const char* hostName() const { return m_hostName; }

 private:
  // True when a wake request may be checked now, which spends one interval of the allowance.
  bool TakeWakeCheck();

  int32_t m_socket = -1;
  int32_t m_port = kDiscoveryPort;
  char m_responseText[kResponseTextSize] = {};
  char m_hostId[kHostIdSize] = {};
  char m_hostName[kHostNameSize] = {};
  // The daemon's time up to which the allowance of wake checks is spent: each check spends one
  // interval from here (or from now, when it lies behind), and a check is made only while it lies
  // at most kWakeCheckBurst - 1 intervals ahead of now.
  int64_t m_wakeChecksSpentUs = INT64_MIN;
  uint64_t m_wakeChecks = 0;
};

// Sends `text` to `to` from a fresh UDP socket; the close result, or the failing call's code.
int32_t sendResponse(const QuvNetSockaddrIn& to, const char* text);

// The credential of a type "R" request as a registered number: leading blanks skipped, an
// optional '+', then at least one decimal digit; whatever follows the digits is ignored (companion
// devices may end lines with CR LF). False for no digits or a value above 32 bits.
bool ParseNumericCredential(const char* credential, uint32_t* value);

// The thread body: opens the socket (pausing kSocketRetryPauseUs on the daemon's clock between
// attempts, with one log line for the first failure) and handles datagrams for ever.
void* deviceDiscoveryServiceThread(void* unused);

// For tests: runs the service on a thread of the caller's network namespace and stops it again
// (the daemon never stops it).
class ServiceRunner {
 public:
  ServiceRunner();
  ~ServiceRunner();
  ServiceRunner(const ServiceRunner&) = delete;
  ServiceRunner& operator=(const ServiceRunner&) = delete;
  bool Start();
  void Stop();
  // How often the listening socket was tried, and whether it is open now.
  int SocketAttempts() const;
  bool Listening() const;
  // How many wake requests the service checked, as of the end of the datagram it handled last.
  uint64_t WakeChecks() const;

 private:
  struct State;
  State* state_;
};

}  // namespace quv::discovery
