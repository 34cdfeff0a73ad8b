#include <atomic>
#include <cstring>
#include <mutex>

#include "core/quv_regmgr.h"
#include "platform/log.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_util.h"

namespace {

constexpr const char kSdkVersion[] = "0.99";
constexpr const char kNavSdkVersion[] = "00.82";
static_assert(sizeof kSdkVersion <= kQuvQonSdkVersionBufferSize);
static_assert(sizeof kNavSdkVersion <= kQuvQonSdkVersionBufferSize);

// The environment name: filled once by the first successful read, under the lock, and read
// without it once `filled` says so.
struct EnvCache {
  std::mutex lock;
  std::atomic<bool> filled{false};
  char name[kQuvQonEnvBufferSize] = {};
};
EnvCache g_env;

// One byte's class in the UTF-8 walk: the length of the character it leads (1 to 4), or 0 for a
// byte that leads none (a continuation, an overlong lead, a control character, a byte above 0xF7).
// The terminator has a class of its own.
constexpr uint8_t kTerminator = 0xFF;
struct LeadTable {
  uint8_t length[256];
};
constexpr LeadTable MakeLeadTable() {
  LeadTable t{};
  for (int b = 0x20; b < 0x7F; ++b) t.length[b] = 1;
  t.length[uint8_t('\t')] = t.length[uint8_t('\n')] = t.length[uint8_t('\r')] = 1;
  for (int b = 0xC2; b <= 0xDF; ++b) t.length[b] = 2;
  for (int b = 0xE0; b <= 0xEF; ++b) t.length[b] = 3;
  for (int b = 0xF0; b <= 0xF7; ++b) t.length[b] = 4;
  t.length[0] = kTerminator;
  return t;
}
constexpr LeadTable kLead = MakeLeadTable();

bool IsContinuation(uint8_t b) {
  return (b & 0xC0) == 0x80;
}

// Steps over one character at `*at` (not the terminator): false for an invalid sequence. A
// sequence is checked byte by byte, so the walk never passes a terminator.
bool StepChar(const uint8_t** at) {
  const uint8_t* p = *at;
  uint8_t length = kLead.length[*p];
  if (length == 0 || length == kTerminator) return false;
  for (uint8_t i = 1; i < length; ++i) {
    if (!IsContinuation(p[i])) return false;
  }
  *at = p + length;
  return true;
}

int32_t WriteVersion(char* buffer, const char* text, size_t length) {
  if (buffer == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  std::memset(buffer, 0, kQuvQonSdkVersionBufferSize);
  std::memcpy(buffer, text, length);
  return int32_t(length);
}

// An integer switch: 1 when set; a registry failure is printed under the switch's name and
// gives 0.
int32_t ReadSwitch(uint32_t key, const char* name) {
  int32_t value = 0;
  int rc = quvRegMgrGetInt(key, &value);
  if (rc != 0) {
    platform::Printf("[qonregistry]:quvRegMgrGetInt(%s) failed. ret = 0x%x\n", name, unsigned(rc));
    return 0;
  }
  return value != 0 ? 1 : 0;
}

}  // namespace

int32_t quvQonUtilNumChars(const char* text) {
  if (text == nullptr) return kQuvQonUtilErrorInvalidArgument;
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  int32_t count = 0;
  while (*p != 0) {
    if (!StepChar(&p)) return kQuvQonUtilErrorInvalidText;
    ++count;
  }
  return count;
}

int32_t quvQonUtilGetNthChar(uint32_t n, const char* text, const char** out) {
  if (text == nullptr || out == nullptr) return kQuvQonUtilErrorInvalidArgument;
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  for (uint32_t i = 0; i < n && *p != 0; ++i) {
    if (!StepChar(&p)) return kQuvQonUtilErrorInvalidText;
  }
  *out = reinterpret_cast<const char*>(p);
  return 0;
}

int32_t quvQonGetSdkVersion(char* buffer) {
  return WriteVersion(buffer, kSdkVersion, sizeof kSdkVersion - 1);
}

int32_t quvQonGetNavSdkVersion(char* buffer) {
  return WriteVersion(buffer, kNavSdkVersion, sizeof kNavSdkVersion - 1);
}

int32_t quvQonUtilGetEnv(char* buffer) {
  if (buffer == nullptr) {
    platform::Printf("[qonregistry]:quvQonUtilGetEnv(env) invalid argument\n");
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  if (!g_env.filled.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(g_env.lock);
    if (!g_env.filled.load(std::memory_order_relaxed)) {
      char name[kQuvQonEnvBufferSize] = {};
      int rc = quvRegMgrGetStr(kQuvQonRegKeyEnv, name, sizeof name);
      if (rc != 0) {
        platform::Printf("[qonregistry]:quvRegMgrGetStr(QON_env) failed. ret = 0x%x\n",
                         unsigned(rc));
        return rc;
      }
      std::memcpy(g_env.name, name, kQuvQonEnvMaxChars);
      g_env.name[kQuvQonEnvMaxChars] = '\0';
      g_env.filled.store(true, std::memory_order_release);
    }
  }
  std::memcpy(buffer, g_env.name, kQuvQonEnvBufferSize);
  return 0;
}

void quvQonUtilResetEnvCacheForTest() {
  std::lock_guard<std::mutex> hold(g_env.lock);
  std::memset(g_env.name, 0, sizeof g_env.name);
  g_env.filled.store(false, std::memory_order_release);
}

int32_t quvQonUtilGetQonDebug() {
  return ReadSwitch(kQuvQonRegKeyDebug, "QON_debug");
}

int32_t quvQonUtilGetQonTestPatch() {
  return ReadSwitch(kQuvQonRegKeyTestPatch, "QON/test_patch");
}

int32_t quvQonUtilGetDbgCommerce(int32_t* mode) {
  if (mode == nullptr) {
    platform::Printf("[qonregistry]:quvQonUtilGetDbgCommerce(mode) invalid argument\n");
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  *mode = 0;
  return 0;
}

int32_t quvQonUtilGetSystemLanguage(int32_t* langCode) {
  if (langCode == nullptr) {
    platform::Printf("[qonregistry]:quvQonUtilGetSystemLanguage(langCode) invalid argument\n");
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  int32_t value = 0;
  int rc = quvRegMgrGetInt(kQuvQonRegKeySystemLanguage, &value);
  if (rc != 0) {
    platform::Printf("[qonregistry]:quvRegMgrGetInt(SYSTEM_language) failed. ret = 0x%x\n",
                     unsigned(rc));
    return rc;
  }
  *langCode = value;
  return rc;
}

int32_t quvQonUtilGetDateSetAuto() {
  return 0;
}
